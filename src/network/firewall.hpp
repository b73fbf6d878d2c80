// Host firewall rules for publications: one inbound allow rule per publication, named
// "QuorvelinLocal-<id>". Builds the Windows PowerShell texts as pure functions, and on Linux
// opens or closes the port in the firewall the machine uses (ufw, firewalld or nftables).
#pragma once

#include "qv/async.hpp"
#include "qv/powershell.hpp"

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace qv::network {

struct FirewallChange {
  std::string publicationId;  // must parse as a UUID: it is all that reaches a script or a rule
  boost::asio::ip::address localAddress;
  std::uint16_t localPort = 0;
  bool udp = false;
  bool add = true;
};

// "QuorvelinLocal-<id>" with the id in canonical lower-case form, or the parse error.
std::expected<std::string, std::string> firewallRuleName(std::string_view publicationId);

// --- Windows texts -----------------------------------------------------------------------------
// The whole script, "$ErrorActionPreference='Stop';" included.
std::expected<std::string, std::string> windowsFirewallScript(const FirewallChange& change);
// The three arguments of the unelevated powershell.exe that starts the elevated one.
std::vector<std::string> elevatedPowerShellArguments(std::string_view encoded);
// Captured standard error as a message: UTF-8 with invalid sequences replaced, trimmed, at most
// 600 characters.
std::string failureMessage(std::string_view capturedStderr);

// --- Linux -------------------------------------------------------------------------------------
// The helper's standard input: one change as five lines (id, address, port, tcp|udp, add|remove).
std::string encodeFirewallRequest(const FirewallChange& change);
std::expected<FirewallChange, std::string> parseFirewallRequest(std::string_view text);

// Applies one change to the firewall in use; returns what it did for the helper to print.
// Throws qv::Error when the firewall refuses. Needs root.
std::string applyLinuxFirewall(const FirewallChange& change);

// The `--manage-firewall` helper mode: root only, one request on standard input.
int runFirewallHelper();

// The controller's side: directly when running as root, otherwise through pkexec running
// `<self> --manage-firewall`. Throws qv::Error with a message saying how to proceed.
awaitable<void> changeFirewall(FirewallChange change);

}  // namespace qv::network
