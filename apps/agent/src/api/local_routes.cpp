/*
 * Answers health checks and, for the local edition, the identity, transport and template requests.
 * EngineHealth sits between the health route and the container engine: it keeps the last ping's
 * verdict behind a mutex, so frequent polls share one answer. The local routes read one immutable
 * copy of the settings and keep no state of their own between requests.
 */
#include "api/local_routes.hpp"

#include "presets/catalog.hpp"
#include "qv/agent_contract.hpp"
#include "qv/error.hpp"

#include <chrono>
#include <mutex>

namespace qv::agent {

namespace {

// The container engine's last answer to a ping. While one ping is out, other callers take the
// previous verdict rather than ping again.
class EngineHealth {
 public:
  EngineHealth(std::shared_ptr<docker::Docker> docker, std::chrono::milliseconds life)
      : docker_(std::move(docker)), life_(life) {}

  // A caller takes the stored verdict or sends a ping itself. Before the first verdict exists
  // there is nothing to reuse, so callers arriving together each ping.
  awaitable<bool> answers() {
    {
      // The lock ends with this block, before the co_await: a std::mutex must not be held across a
      // suspension, which may resume on another thread.
      std::lock_guard lock(m_);
      const auto now = std::chrono::steady_clock::now();
      if (known_ && (pinging_ || now - checked_ < life_)) co_return answers_;
      pinging_ = true;
    }
    bool answered = true;
    try {
      co_await docker_->ping();
    } catch (const std::exception&) {
      // An exception from the ping counts as an answer of "no" and is cached like a good one.
      answered = false;
    }
    std::lock_guard lock(m_);
    answers_ = answered;
    known_ = true;
    pinging_ = false;
    // The life counts from the end of the ping. With 2 seconds of life, a ping sent at 0 s and
    // answered at 0.5 s stands until 2.5 s.
    checked_ = std::chrono::steady_clock::now();
    co_return answered;
  }

 private:
  std::shared_ptr<docker::Docker> docker_;
  std::chrono::milliseconds life_;
  std::mutex m_;
  bool known_ = false;
  bool pinging_ = false;
  bool answers_ = false;
  std::chrono::steady_clock::time_point checked_;
};

}  // namespace

void addHealthRoute(Api& api, std::shared_ptr<docker::Docker> docker, std::chrono::milliseconds verdictLife) {
  // One instance is captured by the handler, so its verdict is shared by the requests.
  auto health = std::make_shared<EngineHealth>(std::move(docker), verdictLife);
  api.route(Verb::get, std::string(agent_contract::route::kHealth),
            [health](AgentRequest&) -> awaitable<Response> {
              if (co_await health->answers())
                co_return http::jsonResponse(json::object{{"ok", true}, {"deploymentProtocol", 2}});
              co_return http::jsonResponse(
                  json::object{
                      {"ok", false}, {"deploymentProtocol", 2}, {"error", std::string(kEngineNotAnswering)}},
                  503);
            });
}

void addLocalRoutes(Api& api, LocalSettings settings) {
  namespace route = agent_contract::route;
  auto shared = std::make_shared<const LocalSettings>(std::move(settings));
  api.route(Verb::get, std::string(route::kIdentity), [shared](AgentRequest& req) -> awaitable<Response> {
    const auto nonce = req.param("nonce");
    // Anything but 64 lower-case hex digits gets an empty 400. The pipeline applies the same test
    // before it lets this path through without a credential.
    if (!agent_protocol::isLowerHex64(nonce)) co_return http::emptyResponse(400);
    co_return http::textResponse(200, agent_protocol::identityProof(shared->credential, nonce));
  });
  api.route(Verb::get, std::string(route::kTransport), [shared](AgentRequest&) -> awaitable<Response> {
    co_return http::jsonResponse(toJson(agent_contract::TransportReply{shared->transport}));
  });
  // The catalog depends only on the processor: serialised once.
  auto catalog = std::make_shared<const std::string>(json::serialize(presets::catalog(shared->arch)));
  api.route(Verb::get, std::string(route::kCatalog), [catalog](AgentRequest&) -> awaitable<Response> {
    co_return http::textResponse(200, *catalog, "application/json");
  });
  // The body is JSON null when the request carried no JSON, and resolve receives it as it is.
  api.route(Verb::post, std::string(route::kResolve), [shared](AgentRequest& req) -> awaitable<Response> {
    co_return http::jsonResponse(presets::resolve(req.body, shared->arch));
  });
}

}  // namespace qv::agent
