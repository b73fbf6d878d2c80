// The node operations of POST /control/<op>: project storage, edge routes and firewall rules, done
// here for an agent that holds no engine socket of its own.
#pragma once

#include "broker/handlers.hpp"

namespace qv::broker {

// The reply's JSON; throws Refused for input the operation does not take.
awaitable<json::value> nodeOperation(Context& ctx, const std::string& op, const std::string& body);

// The Caddy routes for `routes` (each {hostname, target, port, upstreamTls?}), checked; Refused
// names the failing route.
json::array caddyRoutes(const json::value& routes, const Settings& settings);

awaitable<void> attachEdge(Context& ctx, const json::value& routes);
// The firewall rules of `{rules}`, each port inside the permitted range; Refused names the failing field.
std::vector<agent::node::FirewallRule> firewallRules(const json::value& body, const Settings& settings);

}  // namespace qv::broker
