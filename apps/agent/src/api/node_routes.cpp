/*
 * Brings the edge proxy and the host firewall in line with lists sent by the caller. Both handlers
 * check the whole list first, then either pass it to the node controller, when storage delegates,
 * or apply it through the node operations in this process. The reply counts the accepted entries.
 * The dependencies are shared, read-only, by both routes.
 */
#include "api/node_routes.hpp"

#include "docker/engine_util.hpp"
#include "model/spec.hpp"
#include "node/node.hpp"
#include "projects/networks.hpp"
#include "qv/error.hpp"
#include "storage/storage.hpp"

namespace qv::agent {

namespace {

// Filled by domainRoutes, which lets through a non-empty hostname and target and a port from 1 to
// 65535. An empty upstreamTls means the field is left out of the JSON.
struct DomainRoute {
  std::string hostname;
  std::string target;
  int port = 0;
  std::string upstreamTls;
};

// The result refers into the request's parsed body, so it is valid only as long as the request is.
const json::array& listField(const AgentRequest& req, std::string_view key) {
  const json::value* list = req.object().if_contains(key);
  if (!list || !list->is_array()) throw Error("invalid " + std::string(key), 400);
  return list->get_array();
}

// One bad entry rejects the whole list with a 400, and since this runs before any network or proxy
// call, nothing has been changed by then.
std::vector<DomainRoute> domainRoutes(const json::array& list) {
  std::vector<DomainRoute> out;
  for (const auto& entry : list) {
    const json::object* o = entry.if_object();
    if (!o) throw Error("invalid route", 400);
    DomainRoute route{stringAt(*o, {"hostname"}), stringAt(*o, {"target"}), 0, stringAt(*o, {"upstreamTls"})};
    auto port = integerAt(*o, {"port"});
    // The range is tested on the wide integer, so narrowing it to int afterwards cannot change it;
    // 0 and 65536 are both refused.
    if (route.hostname.empty() || route.target.empty() || !port || *port < 1 || *port > 65535)
      throw Error("invalid route", 400);
    route.port = int(*port);
    out.push_back(std::move(route));
  }
  return out;
}

json::object routeJson(const DomainRoute& r) {
  json::object out{{"hostname", r.hostname}, {"target", r.target}, {"port", r.port}};
  if (!r.upstreamTls.empty()) out["upstreamTls"] = r.upstreamTls;
  return out;
}

// The edge joins the network of every project container a route reaches.
awaitable<void> attachTargets(EdgeNetworks& networks, const std::vector<DomainRoute>& routes) {
  for (const auto& route : routes) {
    // The prefix is three characters long, so "qv-abc" leaves "abc", which must pass as a project
    // id. Other targets are skipped here but remain in the route list.
    if (!route.target.starts_with("qv-") || !isProjectId(route.target.substr(3))) continue;
    co_await networks.attach(route.target.substr(3));
  }
}

// Built outside the coroutines: GCC 12 miscompiles brace-initialised lists inside them.
json::value payload(std::string_view key, json::array list) {
  return json::object{{key, std::move(list)}};
}

Response countReply(std::string_view key, std::size_t count) {
  return http::jsonResponse(json::object{{"ok", true}, {key, count}});
}

json::array routeList(const std::vector<DomainRoute>& routes, bool forCaddy) {
  json::array list;
  for (const auto& r : routes)
    list.push_back(forCaddy ? node::caddyRoute(r.hostname, r.target, r.port, r.upstreamTls) : routeJson(r));
  return list;
}

awaitable<Response> syncDomains(const NodeRouteDeps& deps, AgentRequest& req) {
  std::vector<DomainRoute> routes = domainRoutes(listField(req, "routes"));
  // The networks are joined before the routes are handed on, so the edge can reach a project by
  // the time its route takes effect.
  co_await attachTargets(*deps.networks, routes);
  // The controller gets the plain fields, while the local path builds the Caddy route objects
  // itself.
  if (deps.storage->delegates()) {
    co_await deps.storage->nodeControl("domains", payload("routes", routeList(routes, false)));
  } else {
    co_await deps.node->syncCaddyRoutes(routeList(routes, true));
  }
  co_return countReply("routes", routes.size());
}

awaitable<Response> syncFirewall(const NodeRouteDeps& deps, AgentRequest& req) {
  auto rules = node::parseFirewallRules(json::value(listField(req, "rules")));
  if (!rules) throw Error(rules.error().message, 400);
  // Counted now because the local branch moves the rules away.
  std::size_t count = rules->size();
  if (deps.storage->delegates()) {
    co_await deps.storage->nodeControl("firewall", payload("rules", node::firewallRulesJson(*rules)));
  } else {
    co_await deps.node->applyFirewall(std::move(*rules));
  }
  co_return countReply("rules", count);
}

}  // namespace

void addNodeRoutes(Api& api, NodeRouteDeps deps) {
  const std::string& probe = deps.node->settings().routeProbe;
  if (node::canonicalIpv4(probe) != probe || probe.find('/') != std::string::npos)
    throw Error("FIREWALL_ROUTE_PROBE must be an IPv4 address");
  auto shared = std::make_shared<const NodeRouteDeps>(std::move(deps));
  api.route(Verb::post, "/domains/sync",
            [shared](AgentRequest& req) -> awaitable<Response> { return syncDomains(*shared, req); });
  api.route(Verb::post, "/firewall/sync",
            [shared](AgentRequest& req) -> awaitable<Response> { return syncFirewall(*shared, req); });
}

}  // namespace qv::agent
