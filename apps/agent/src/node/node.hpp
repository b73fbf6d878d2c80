// The node operations of a hosted node: per-port source allow-lists in the host firewall and the
// edge proxy's project routes. The engine broker runs them for its agent; an agent without a
// node controller runs them itself. Both are one-shot jobs against the host, so each keeps to the
// narrowest means that does the job.
#pragma once

#include "qv/async.hpp"

#include <boost/json.hpp>

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qv::agent::storage {
class Storage;
}

namespace qv::agent::node {

namespace json = boost::json;

struct FirewallRule {
  int publicPort = 0;
  std::string proto;               // "tcp" or "udp"
  std::vector<std::string> allow;  // IPv4 addresses and ranges, written as "a.b.c.d/n"
};

// Why a rule list was not taken: the failing field ("rules.0.allow.1") and the user's text.
struct RuleError {
  std::string field;
  std::string message;
};

// `{rules: [{public, proto, allow}]}`'s list; no other key is taken.
std::expected<std::vector<FirewallRule>, RuleError> parseFirewallRules(const json::value& rules);
json::array firewallRulesJson(const std::vector<FirewallRule>& rules);

// The helper's script (fixed text) and its standard input (one rule a line, after the chain's
// name and the interface, which the script adds).
extern const std::string_view kFirewallScript;
std::string firewallRuleLines(const std::vector<FirewallRule>& rules);
// The one-shot container the script runs in, in the host's network namespace.
json::object firewallHelperBody(const std::string& image);

// One project route: `hostname` to `target`:`port`, over TLS checked against `upstreamTls` when set.
json::object caddyRoute(const std::string& hostname, const std::string& target, int port,
                        const std::string& upstreamTls);

struct NodeSettings {
  bool production = false;
  std::string caddyAdminSocket;                         // CADDY_ADMIN_SOCKET
  std::string caddyAdminUrl = "http://127.0.0.1:2019";  // CADDY_ADMIN_URL
  std::string caddyAdminVolume;                         // CADDY_ADMIN_DOCKER_VOLUME
  // The address whose route names the public interface (no packet is sent to it).
  std::string routeProbe = "1.1.1.1";
};

// The admin socket's name inside CADDY_ADMIN_DOCKER_VOLUME.
inline constexpr std::string_view kCaddyVolumeSocket = "admin.sock";

// The one-shot container that reaches the admin socket on CADDY_ADMIN_DOCKER_VOLUME.
json::object caddyHelperBody(const std::string& image, const std::string& volume);

class NodeOperations {
 public:
  NodeOperations(NodeSettings settings, std::shared_ptr<storage::Storage> storage)
      : settings_(std::move(settings)), storage_(std::move(storage)) {}

  // Replaces the QUORVELIN_ALLOW chain with `rules`; "firewall helper exited with code <n>".
  awaitable<void> applyFirewall(std::vector<FirewallRule> rules);
  // Replaces the routes of the edge's "quorvelin-projects" subroute.
  awaitable<void> syncCaddyRoutes(json::array routes);

  const NodeSettings& settings() const { return settings_; }

 private:
  awaitable<void> patchThroughContainer(std::string body);
  NodeSettings settings_;
  std::shared_ptr<storage::Storage> storage_;
  // One helper at a time: two would race on DOCKER-USER's jump and delete by stale rule numbers.
  AsyncMutex firewallLock_;
};

// A dotted IPv4 address, optionally with "/0".."/32", in its canonical form; empty when it is not one.
std::string canonicalIpv4(std::string_view text);

}  // namespace qv::agent::node
