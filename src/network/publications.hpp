// Publications: a local TCP or UDP service, a project port or the dashboard, reachable on the
// machine's LAN or IPv6 address through a host listener and the port forwarder, with an optional
// host firewall rule, router mapping and HTTPS edge. Owns the record, its validation, the order
// in which the pieces come up and go down, the monitor, removal and restoration at start-up.
#pragma once

#include "edge/edge.hpp"
#include "network/firewall.hpp"
#include "qv/async.hpp"
#include "qv/http_server.hpp"
#include "relay/relay.hpp"
#include "router/router.hpp"

#include <boost/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qv::store {
class Database;
}

namespace qv::network {

inline constexpr std::uint16_t kEdgePort = 18743;
inline constexpr std::size_t kMaxSources = 32;

inline constexpr std::string_view kBadPorts =
    "Use an available listening port above 1023 and a valid external port and protocol.";
inline constexpr std::string_view kIpv6SamePort =
    "IPv6 opens the host port directly. Choose the same host and external port.";
inline constexpr std::string_view kReservedListen = "The listening port is reserved for the local runtime.";
inline constexpr std::string_view kNoProjectPort = "Select an existing project port.";
inline constexpr std::string_view kBadServicePort =
    "Select a service port outside the private control and project ranges.";
inline constexpr std::string_view kBadDashboard =
    "Dashboard HTTPS requires external TCP 443 and a public IP or domain.";
inline constexpr std::string_view kNeedHostName = "Enter the public IP or domain for manual routing.";
inline constexpr std::string_view kUnknownKind = "Unknown publication target.";
inline constexpr std::string_view kBadSource = "Invalid source IP or CIDR";
inline constexpr std::string_view kDuplicate = "That endpoint already has a publication.";
inline constexpr std::string_view kCannotBind =
    "Cannot bind this port. Check the interface, port permissions and other services.";
inline constexpr std::string_view kNoAnswer = "Local service did not respond";
inline constexpr std::string_view kRouterSilent =
    "The router did not respond. Set a manual rule in your router.";
inline constexpr std::string_view kPrivateWan =
    "The router returned a private WAN address. Check the upstream router or ask your ISP for a public "
    "address.";

// The publication record; JSON members in this order.
struct Rule {
  std::string kind;     // "service", "project" or "dashboard"
  std::string project;  // kind "project": the project's id
  std::uint16_t target = 0;
  std::uint16_t listen = 0;
  std::uint16_t external = 0;
  std::string protocol;  // "tcp" or "udp"
  bool automatic = false;
  bool firewall = false;
  std::vector<std::string> sources;
  std::string hostname;
  bool ipv6 = false;
  std::string bind;  // set by the server
  bool removing = false;
};

// A stored record, or a request body when `fromClient` (its bind and removing are ignored).
// Members of the wrong type read as absent, which validation then refuses.
Rule ruleFromJson(const boost::json::value& value, bool fromClient);
boost::json::object ruleToJson(const Rule& rule);

// The checks in order, the first failure thrown as Error with its message. Sets `target` of a
// dashboard publication; returns the parsed sources. `projectPortExists` is asked only for
// kind "project".
std::vector<relay::Cidr> validate(Rule& rule, std::uint16_t dashboardPort,
                                  const std::function<bool(const Rule&)>& projectPortExists);

// The machine's preferred LAN IPv4 or IPv6 address (the source a route to the internet would
// use; nothing is sent). Throws Error with the system's text.
boost::asio::ip::address localAddress(bool ipv6);

struct PublicationsOptions {
  std::shared_ptr<store::Database> db;
  std::shared_ptr<router::Router> router;
  std::shared_ptr<edge::Edge> edge;
  std::filesystem::path dataDir;
  std::uint16_t dashboardPort = 0;
  std::string edgeKey;
  std::function<awaitable<void>(FirewallChange)> firewall = changeFirewall;
  // The "external" text for a TCP publication's external port tested from outside, or nullopt to
  // keep "Unverified…" (no relay account linked); unset: never tested.
  std::function<awaitable<std::optional<std::string>>(std::uint16_t)> outsideTest;
  std::chrono::steady_clock::duration monitorInterval = std::chrono::seconds(45);
};

struct Running;

class Publications {
 public:
  explicit Publications(PublicationsOptions options);
  Publications(const Publications&) = delete;
  Publications& operator=(const Publications&) = delete;
  ~Publications();

  // The list route's reply: rules with their status, and the LAN and IPv6 addresses.
  awaitable<boost::json::object> list();
  // The new publication's id; an apply failure is kept under "net-<id>" and thrown.
  awaitable<std::string> create(Rule rule);
  // Throws 404 for an unknown id; a failed firewall cleanup leaves the row marked removing.
  awaitable<void> remove(std::string id);
  // Project deletion: every publication of the project.
  awaitable<void> removeForProject(std::string projectId);
  // Once at start-up: finishes removals, applies the rest.
  awaitable<void> restore();

 private:
  awaitable<void> removeLocked(std::string id);
  awaitable<void> apply(std::string id, Rule rule);
  awaitable<void> applyOrRecord(std::string id, Rule rule);

  std::shared_ptr<const PublicationsOptions> options_;
  AsyncMutex lock_;          // the three routes and restoration
  AsyncMutex registryLock_;  // registry_
  std::map<std::string, std::shared_ptr<Running>> registry_;
};

// GET and POST /api/network, POST /api/network/{id}/remove; owner only.
void addRoutes(http::Router& router, std::shared_ptr<Publications> publications, store::Database& db);

}  // namespace qv::network
