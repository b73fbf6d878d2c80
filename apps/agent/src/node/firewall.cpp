/*
 * Turns a JSON list of per-port source allow-lists into iptables rules and installs them on the
 * host. Parsing checks each rule and rewrites its addresses in one canonical form, so the text
 * that reaches iptables is made only of checked numbers, "tcp" or "udp", and fixed words. The
 * rules are then grouped by port and protocol, and a short-lived container feeds them to a shell
 * script that refills the QUORVELIN_ALLOW chain and keeps a single jump to it at the top of
 * DOCKER-USER. Runs are serialized by a lock, and each one replaces the whole chain.
 */
#include "node/helper.hpp"
#include "node/node.hpp"

#include "qv/error.hpp"
#include "qv/log.hpp"
#include "storage/storage.hpp"

#include <algorithm>
#include <charconv>
#include <map>

namespace qv::agent::node {

namespace {

constexpr std::string_view kIpv4Only = "Only IPv4 source rules are supported on these published ports";

std::expected<std::vector<FirewallRule>, RuleError> refuse(std::string field, std::string_view message) {
  return std::unexpected(RuleError{std::move(field), std::string(message)});
}

// A decimal number from `lo` to `hi` without sign or leading zeros.
std::optional<int> decimal(std::string_view text, int lo, int hi) {
  // Three characters are enough for both uses, 255 and 32, and keep the number far from overflow.
  // "0" passes while "08" is refused, so a number has one spelling and nobody can take it for
  // octal.
  if (text.empty() || text.size() > 3 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  int n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n < lo || n > hi) return std::nullopt;
  return n;
}

// Returns nothing and fills `error` at the first problem, with the path of the failing member,
// such as "rules.0.allow.1". Unknown keys are refused first, so a misspelt member is reported
// under its own name rather than as a missing one.
std::optional<FirewallRule> ruleFrom(const json::object& o, const std::string& field, RuleError& error) {
  for (const auto& entry : o) {
    if (entry.key() != "public" && entry.key() != "proto" && entry.key() != "allow") {
      error = {field + "." + std::string(entry.key()), "Unknown firewall rule field"};
      return std::nullopt;
    }
  }
  FirewallRule rule;
  const json::value* port = o.if_contains("public");
  // Only a JSON integer counts: 80.0 and "80" are both refused. The range check comes before the
  // cast to int below.
  if (!port || !port->is_int64() || port->get_int64() < 1 || port->get_int64() > 65535) {
    error = {field + ".public", "Invalid firewall port"};
    return std::nullopt;
  }
  rule.publicPort = int(port->get_int64());
  const json::value* proto = o.if_contains("proto");
  if (!proto || !proto->is_string() || (proto->get_string() != "tcp" && proto->get_string() != "udp")) {
    error = {field + ".proto", "Invalid firewall protocol"};
    return std::nullopt;
  }
  rule.proto = std::string(proto->get_string());
  const json::value* allow = o.if_contains("allow");
  // An empty list is refused because it would become a lone DROP, closing the port to everyone.
  if (!allow || !allow->is_array() || allow->get_array().empty()) {
    error = {field + ".allow", "A firewall rule needs at least one allowed source"};
    return std::nullopt;
  }
  for (std::size_t i = 0; i < allow->get_array().size(); ++i) {
    const json::value& source = allow->get_array()[i];
    std::string address = source.is_string() ? canonicalIpv4(source.get_string()) : std::string();
    if (address.empty()) {
      error = {field + ".allow." + std::to_string(i), std::string(kIpv4Only)};
      return std::nullopt;
    }
    rule.allow.push_back(std::move(address));
  }
  return rule;
}

}  // namespace

std::string canonicalIpv4(std::string_view text) {
  std::string_view address = text;
  std::optional<int> prefix;
  if (auto slash = text.find('/'); slash != std::string_view::npos) {
    prefix = decimal(text.substr(slash + 1), 0, 32);
    if (!prefix) return {};
    address = text.substr(0, slash);
  }
  std::string out;
  for (int part = 0; part < 4; ++part) {
    // The last octet takes all that is left, so in "1.2.3.4.5" it is "4.5", which is not a number
    // and refuses the whole text.
    std::size_t dot = part < 3 ? address.find('.') : address.size();
    if (dot == std::string_view::npos) return {};
    auto octet = decimal(address.substr(0, dot), 0, 255);
    if (!octet) return {};
    out += (part ? "." : "") + std::to_string(*octet);
    address.remove_prefix(std::min(dot + 1, address.size()));
    // Catches a text that ends in a dot too early, such as "1.2.".
    if (part < 3 && address.empty()) return {};
  }
  if (!address.empty()) return {};
  if (prefix) out += "/" + std::to_string(*prefix);
  return out;
}

// Stops at the first bad rule, so a list is taken whole or not at all. An empty array is valid and
// yields no rules, which leaves the chain empty when applied.
std::expected<std::vector<FirewallRule>, RuleError> parseFirewallRules(const json::value& rules) {
  if (!rules.is_array()) return refuse("rules", "Invalid firewall rules");
  std::vector<FirewallRule> out;
  for (std::size_t i = 0; i < rules.get_array().size(); ++i) {
    std::string field = "rules." + std::to_string(i);
    const json::value& rule = rules.get_array()[i];
    if (!rule.is_object()) return refuse(field, "Invalid firewall rules");
    RuleError error;
    auto parsed = ruleFrom(rule.get_object(), field, error);
    if (!parsed) return std::unexpected(std::move(error));
    out.push_back(std::move(*parsed));
  }
  return out;
}

json::array firewallRulesJson(const std::vector<FirewallRule>& rules) {
  json::array out;
  for (const auto& rule : rules) {
    json::array allow(rule.allow.begin(), rule.allow.end());
    out.push_back(
        json::object{{"public", rule.publicPort}, {"proto", rule.proto}, {"allow", std::move(allow)}});
  }
  return out;
}

// Rules for one port and protocol are kept together: a second rule's sources placed after the
// first one's drop would never be reached.
std::string firewallRuleLines(const std::vector<FirewallRule>& rules) {
  // Keeps the ports in the order they first appear, which the sorted map would lose.
  std::vector<std::pair<int, std::string>> order;
  std::map<std::pair<int, std::string>, std::vector<std::string>> sources;
  for (const auto& rule : rules) {
    auto key = std::make_pair(rule.publicPort, rule.proto);
    if (!sources.contains(key)) order.push_back(key);
    auto& list = sources[key];
    for (const auto& source : rule.allow) {
      if (std::find(list.begin(), list.end(), source) == list.end()) list.push_back(source);
    }
  }
  std::string out;
  for (const auto& key : order) {
    // DOCKER-USER is passed after Docker has rewritten the destination to the container's port, so
    // the match uses the original port kept by connection tracking. Only new connections match,
    // and those already open carry on.
    std::string match =
        "-p " + key.second + " -m conntrack --ctstate NEW --ctorigdstport " + std::to_string(key.first);
    // A listed source returns to DOCKER-USER and its remaining rules instead of being accepted
    // outright. Port 8080 over tcp with two sources gives two RETURN lines and then one DROP for
    // everybody else.
    for (const auto& source : sources[key]) out += match + " -s " + source + " -j RETURN\n";
    out += match + " -j DROP\n";
  }
  return out;
}

// $1 is the address whose route names the interface; the rules come on standard input. Other
// tables and chains are left alone (--noflush), and DOCKER-USER keeps its own rules.
const std::string_view kFirewallScript =
    R"(iface=$(ip route get "$1" | sed -n 's/.* dev \([^ ]*\).*/\1/p' | head -n 1)
if [ -z "$iface" ]; then echo "no interface routes to $1" >&2; exit 3; fi
{
  echo '*filter'
  echo ':QUORVELIN_ALLOW - [0:0]'
  echo '-F QUORVELIN_ALLOW'
  while IFS= read -r rule; do
    if [ -n "$rule" ]; then printf '%s\n' "-A QUORVELIN_ALLOW -i $iface $rule"; fi
  done
  echo 'COMMIT'
} | iptables-restore -w 10 --noflush
jump='-A DOCKER-USER -j QUORVELIN_ALLOW'
first=$(iptables -w 10 -S DOCKER-USER 1 2>/dev/null || true)
if [ "$first" != "$jump" ]; then iptables -w 10 -I DOCKER-USER 1 -j QUORVELIN_ALLOW; fi
for n in $(iptables -w 10 -S DOCKER-USER | grep '^-A' | awk -v jump="$jump" 'NR > 1 && $0 == jump { print NR }' | sort -rn); do
  iptables -w 10 -D DOCKER-USER "$n"
done
)";

// Host networking makes iptables act on the host's own tables, and NET_ADMIN is the one capability
// given back for it. The root is read-only, so /run is a small tmpfs where iptables can create its
// lock file.
json::object firewallHelperBody(const std::string& image) {
  json::object host{{"NetworkMode", "host"},
                    {"CapDrop", json::array{"ALL"}},
                    {"CapAdd", json::array{"NET_ADMIN"}},
                    {"ReadonlyRootfs", true},
                    {"Tmpfs", {{"/run", "rw,noexec,nosuid,size=1m"}}},
                    {"SecurityOpt", json::array{"no-new-privileges"}}};
  // It only waits: the script comes by exec, with the rules on its standard input, so no list
  // is too long for a command line. The wait ends it should the caller never remove it.
  return {{"Image", image},
          {"Entrypoint", json::array{"sleep", "300"}},
          {"Labels", {{"quorvelin.role", "firewall"}}},
          {"HostConfig", std::move(host)}};
}

awaitable<void> NodeOperations::applyFirewall(std::vector<FirewallRule> rules) {
  // Held until the coroutine ends, across every wait below, so a second call starts only after the
  // first helper is done.
  auto guard = co_await firewallLock_.lock();
  std::string image = co_await storage_->agentImage();
  co_await storage_->images().ensure(image);
  docker::ExecOptions exec;
  // With `sh -c` the argument after the script becomes $0, so the second "sh" only fills that
  // place and the probe address arrives as $1. The script loads the chain before it adds the jump,
  // and deletes surplus jumps from the highest rule number down, so a deletion does not shift the
  // numbers still to come.
  exec.cmd = {"sh", "-ec", std::string(kFirewallScript), "sh", settings_.routeProbe};
  docker::ExecResult result = co_await runOneShot(*storage_->docker(), firewallHelperBody(image),
                                                  std::move(exec), firewallRuleLines(rules));
  if (result.exitCode == 0) co_return;
  std::string message = "firewall helper exited with code " + std::to_string(result.exitCode);
  // The helper's error output goes to the log only, cut to 400 bytes; the caller sees just the
  // exit code.
  qv::log::line("node", message + ": " + result.err.substr(0, 400));
  throw Error(message, 500);
}

}  // namespace qv::agent::node
