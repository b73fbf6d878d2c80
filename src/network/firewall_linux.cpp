// Linux: the helper that changes the firewall in use, and the controller's way of running it.
#include "network/firewall.hpp"

#include "qv/error.hpp"
#include "qv/process.hpp"

#include <unistd.h>
#include <boost/json.hpp>

#include <filesystem>
#include <iostream>
#include <iterator>
#include <optional>

namespace qv::network {

namespace {

namespace json = boost::json;

// The firewall tools answer at once; a prompt for rights waits for a person, but not forever.
constexpr std::chrono::seconds kToolLimit{60};
constexpr std::chrono::minutes kPromptLimit{5};

// The result of a program, or nullopt when it is not installed or cannot start.
std::optional<process::Result> tryRun(const std::string& program, std::vector<std::string> args) {
  try {
    return process::run({.program = program, .args = std::move(args), .timeLimit = kToolLimit});
  } catch (const process::TimedOut&) {
    throw;
  } catch (const Error&) {
    return std::nullopt;
  }
}

process::Result mustRun(const std::string& program, std::vector<std::string> args) {
  auto result = tryRun(program, std::move(args));
  if (!result) throw Error(program + " could not be started");
  // Standard output stands in when the program left standard error empty, so the message still
  // carries what it printed.
  if (result->exitCode != 0)
    throw Error(program + " failed: " + failureMessage(result->err.empty() ? result->out : result->err));
  return *result;
}

std::string protocolOf(const FirewallChange& c) {
  return c.udp ? "udp" : "tcp";
}
std::string portText(const FirewallChange& c) {
  // Gives text such as "8443/tcp", the form firewall-cmd expects for --add-port; the result
  // messages use it too.
  return std::to_string(c.localPort) + "/" + protocolOf(c);
}

bool ufwActive() {
  const auto status = tryRun("ufw", {"status"});
  // An installed but disabled ufw reports "Status: inactive", which fails the prefix test, and the
  // next firewall is tried.
  return status && status->exitCode == 0 && status->out.starts_with("Status: active");
}

std::string changeUfw(const FirewallChange& c, const std::string& name) {
  std::vector<std::string> rule{"allow",
                                "proto",
                                protocolOf(c),
                                "to",
                                c.localAddress.to_string(),
                                "port",
                                std::to_string(c.localPort),
                                "comment",
                                name};
  // ufw deletes a rule by its full text, so removal repeats the same words after "delete".
  // Address, port and protocol must therefore equal those of the add.
  if (!c.add) rule.insert(rule.begin(), "delete");
  mustRun("ufw", rule);
  return (c.add ? "ufw allows " : "ufw no longer allows ") + portText(c) + " (" + name + ")";
}

bool firewalldRunning() {
  const auto state = tryRun("firewall-cmd", {"--state"});
  return state && state->exitCode == 0;
}

// firewalld rich rules carry no comment, so the rule names a service that carries the name.
std::string changeFirewalld(const FirewallChange& c, const std::string& name) {
  const std::string family = c.localAddress.is_v6() ? "ipv6" : "ipv4";
  const std::string rich = "rule family=\"" + family + "\" destination address=\"" +
                           c.localAddress.to_string() + "\" service name=\"" + name + "\" accept";
  // The query fails for an unknown service, so its exit code tells whether an earlier add has
  // already made it. Creating the same service twice would be refused.
  const auto known = tryRun("firewall-cmd", {"--permanent", "--info-service=" + name});
  const bool exists = known && known->exitCode == 0;
  // The rich rule refers to the service by name, so the order matters: an add defines the service
  // before the rule, a removal drops the rule before the service.
  if (c.add) {
    if (!exists) {
      mustRun("firewall-cmd", {"--permanent", "--new-service=" + name});
      mustRun("firewall-cmd", {"--permanent", "--service=" + name, "--add-port=" + portText(c)});
    }
    mustRun("firewall-cmd", {"--permanent", "--add-rich-rule=" + rich});
  } else {
    mustRun("firewall-cmd", {"--permanent", "--remove-rich-rule=" + rich});
    if (exists) mustRun("firewall-cmd", {"--permanent", "--delete-service=" + name});
  }
  // The steps above change only the permanent configuration; the reload brings it into the running
  // firewall.
  mustRun("firewall-cmd", {"--reload"});
  return (c.add ? "firewalld allows " : "firewalld no longer allows ") + portText(c) + " (" + name + ")";
}

std::string_view textOf(const json::value* v) {
  // A missing key and a value that is not a string both give empty text, so callers can compare
  // without checking first.
  return v && v->is_string() ? std::string_view(v->get_string()) : std::string_view();
}

struct NftChain {
  std::string family, table, name;
};

json::array nftRuleset() {
  const auto listed = mustRun("nft", {"-j", "list", "ruleset"});
  auto doc = json::parse(listed.out);
  // Each element of the array is an object whose key tells its kind, such as "chain" or "rule";
  // the two searches below pick theirs by that key.
  return doc.at("nftables").as_array();
}

// Base input chains whose policy drops what no rule accepts, in families that can match the address.
std::vector<NftChain> droppingInputChains(const json::array& ruleset,
                                          const boost::asio::ip::address& address) {
  std::vector<NftChain> out;
  for (const auto& item : ruleset) {
    const auto* chain = item.as_object().if_contains("chain");
    if (!chain) continue;
    const auto& o = chain->as_object();
    // A chain without a hook is reached only by jumps and has no policy, so both texts are empty
    // and it is skipped.
    if (textOf(o.if_contains("hook")) != "input" || textOf(o.if_contains("policy")) != "drop") continue;
    const std::string family(o.at("family").as_string());
    if (family != "inet" && family != (address.is_v6() ? "ip6" : "ip")) continue;
    out.push_back({family, std::string(o.at("table").as_string()), std::string(o.at("name").as_string())});
  }
  return out;
}

// Handles of the rules in `chain` that carry `name` as their comment.
std::vector<std::int64_t> namedRules(const json::array& ruleset, const NftChain& chain,
                                     const std::string& name) {
  std::vector<std::int64_t> handles;
  for (const auto& item : ruleset) {
    const auto* rule = item.as_object().if_contains("rule");
    if (!rule) continue;
    const auto& o = rule->as_object();
    // The comment alone is not enough, because the same publication can have a rule in several
    // chains. Family, table and chain must match too, or a handle would be used against the wrong
    // table.
    if (textOf(o.if_contains("comment")) == name && textOf(o.if_contains("family")) == chain.family &&
        textOf(o.if_contains("table")) == chain.table && textOf(o.if_contains("chain")) == chain.name)
      handles.push_back(o.at("handle").to_number<std::int64_t>());
  }
  return handles;
}

std::string changeNftables(const FirewallChange& c, const std::string& name) {
  // One listing serves the whole change. Deleting a rule does not renumber the others, so the
  // handles read here stay valid through the loop.
  const auto ruleset = nftRuleset();
  const auto chains = droppingInputChains(ruleset, c.localAddress);
  if (chains.empty() && c.add) return "No firewall filters incoming connections; nothing to change.";
  // A packet has to get through every base chain on the hook, and a drop in one of them is final,
  // so the rule goes into each chain found.
  for (const auto& chain : chains) {
    const auto existing = namedRules(ruleset, chain, name);
    if (c.add && existing.empty()) {
      // insert puts the rule at the head of the chain, ahead of rules that might drop the packet
      // first. A chain that already holds the named rule is left alone, so repeating an add makes
      // no duplicate.
      std::vector<std::string> args{"insert", "rule", chain.family, chain.table, chain.name};
      if (!c.localAddress.is_unspecified())
        args.insert(args.end(), {c.localAddress.is_v6() ? "ip6" : "ip", "daddr", c.localAddress.to_string()});
      // The inner quotes are for nft's own parser, which reads the comment as a quoted string. The
      // JSON listing gives it back without them, as namedRules compares it.
      args.insert(args.end(), {protocolOf(c), "dport", std::to_string(c.localPort), "accept", "comment",
                               "\"" + name + "\""});
      mustRun("nft", args);
    }
    if (!c.add)
      for (const auto handle : existing)
        mustRun("nft",
                {"delete", "rule", chain.family, chain.table, chain.name, "handle", std::to_string(handle)});
  }
  return (c.add ? "nftables allows " : "nftables no longer allows ") + portText(c) + " (" + name + ")";
}

}  // namespace

std::string applyLinuxFirewall(const FirewallChange& change) {
  const auto name = firewallRuleName(change.publicationId);
  if (!name) throw Error(name.error());
  // ufw and firewalld manage the kernel's rules themselves, so they are asked before nft is used
  // directly; a rule put in behind their back could vanish at their next reload.
  if (ufwActive()) return changeUfw(change, *name);
  if (firewalldRunning()) return changeFirewalld(change, *name);
  if (tryRun("nft", {"--version"})) return changeNftables(change, *name);
  return "No firewall filters incoming connections; nothing to change.";
}

int runFirewallHelper() {
  if (::geteuid() != 0) throw Error("The firewall helper must run as root.");
  // Reads up to end of file, so the caller must close the pipe before anything happens.
  const std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  const auto change = parseFirewallRequest(input);
  if (!change) throw Error(change.error());
  std::cout << applyLinuxFirewall(*change) << "\n";
  return 0;
}

awaitable<void> changeFirewall(FirewallChange change) {
  const auto name = firewallRuleName(change.publicationId);
  if (!name) throw Error(name.error());
  if (::geteuid() == 0) {
    // by reference: GCC 12 destroys the captures of a lambda made inside co_await twice
    co_await offload([&change] { (void)applyLinuxFirewall(change); });
    co_return;
  }
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  const auto request = encodeFirewallRequest(change);
  const auto result = co_await offload([&self, &request] {
    try {
      return process::run({.program = "pkexec",
                           .args = {self, "--manage-firewall"},
                           .stdinData = request,
                           .timeLimit = kPromptLimit});
    } catch (const process::TimedOut&) {
      throw;
    } catch (const Error&) {
      return process::Result{};  // no pkexec on this machine
    }
  });
  if (result.exitCode == 0) co_return;
  // 126: the user declined; 127 or no pkexec at all: nobody could be asked
  if (result.exitCode == 126) throw Error("The firewall change was not authorised.");
  if (result.exitCode == 127 || result.exitCode == -1)
    throw Error(
        "The firewall change needs administrator rights and no authentication agent could ask for "
        "them. Run Quorvelin Local as root, or allow " +
        portText(change) + " on " + change.localAddress.to_string() +
        " in the host firewall yourself and publish without the firewall option.");
  throw Error(failureMessage(result.err));
}

}  // namespace qv::network
