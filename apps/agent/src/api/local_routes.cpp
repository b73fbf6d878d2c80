/*
 * Answers questions about the agent itself without touching a project: whether it is up, whether
 * it holds the expected credential, and which templates suit its processor. The handlers share one
 * immutable settings object, so they need no locking.
 */
#include "api/local_routes.hpp"

#include "presets/catalog.hpp"
#include "qv/agent_protocol.hpp"
#include "qv/error.hpp"

namespace qv::agent {

void addHealthRoute(Api& api) {
  api.route(Verb::get, "/health", [](AgentRequest&) -> awaitable<Response> {
    co_return http::jsonResponse(json::object{{"ok", true}, {"deploymentProtocol", 2}});
  });
}

void addLocalRoutes(Api& api, LocalSettings settings) {
  auto shared = std::make_shared<const LocalSettings>(std::move(settings));
  api.route(Verb::get, "/local/identity/{nonce}", [shared](AgentRequest& req) -> awaitable<Response> {
    const auto nonce = req.param("nonce");
    // The pipeline applies the same test when it waives the bearer token. A malformed nonce
    // therefore needs the token even to reach this handler, and then gets an empty 400.
    if (!agent_protocol::isLowerHex64(nonce)) co_return http::emptyResponse(400);
    co_return http::textResponse(200, agent_protocol::identityProof(shared->credential, nonce));
  });
  api.route(Verb::get, "/local/transport", [shared](AgentRequest&) -> awaitable<Response> {
    co_return http::jsonResponse(json::object{{"mode", shared->transport}});
  });
  // The catalog depends only on the processor: serialised once.
  auto catalog = std::make_shared<const std::string>(json::serialize(presets::catalog(shared->arch)));
  api.route(Verb::get, "/local/catalog", [catalog](AgentRequest&) -> awaitable<Response> {
    co_return http::textResponse(200, *catalog, "application/json");
  });
  api.route(Verb::post, "/local/resolve", [shared](AgentRequest& req) -> awaitable<Response> {
    // Computed per request because the result depends on the body, unlike the catalog.
    co_return http::jsonResponse(presets::resolve(req.body, shared->arch));
  });
}

}  // namespace qv::agent
