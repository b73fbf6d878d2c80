// The node operations of POST /control/<op>: project storage and edge routes, done here for an
// agent that holds no engine socket of its own.
#pragma once

#include "broker/handlers.hpp"

namespace qv::broker {

// The reply's JSON; throws Refused for input the operation does not take.
awaitable<json::value> nodeOperation(Context& ctx, const std::string& op, const std::string& body);

// The Caddy routes for `routes` (each {host, target, port, upstreamTls?}), checked; Refused
// names the failing route.
json::array caddyRoutes(const json::value& routes, const Settings& settings);

awaitable<void> attachEdge(Context& ctx, const json::value& routes);
// Replaces the routes of the edge's "quorvelin-projects" subroute through its admin interface.
awaitable<void> syncCaddyRoutes(Context& ctx, json::array routes);

}  // namespace qv::broker
