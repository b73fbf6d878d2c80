/*
 * Registers the HTTP routes for project lifecycle, state, usage, host figures, player count,
 * console commands and SSH. A handler that takes an id or a body checks it first, then awaits the
 * service or the ping and turns the result into JSON. Errors are thrown rather than built as
 * replies, so the status travels in the Error up to the pipeline. Handlers hold copies of the
 * shared pointers and settings, so the ProjectRouteServices passed in may go away after
 * registration.
 */
#include "api/project_routes.hpp"

#include "presets/mc_ping.hpp"
#include "qv/agent_contract.hpp"
#include "qv/deadline.hpp"
#include "qv/error.hpp"
#include "qv/text.hpp"

#include <algorithm>
#include <charconv>

namespace qv::agent {

namespace {

using Services = ProjectRouteServices;
namespace route = agent_contract::route;

// Shared body of the start, stop and restart routes. Anything other than "start" or "stop"
// restarts the project, so a new action needs its own branch here. The service pointer is taken by
// value to live in the coroutine frame, while `action` is only a view and must point at text that
// outlives the call.
awaitable<Response> lifecycleAction(std::shared_ptr<Lifecycle> lifecycle, AgentRequest& req,
                                    std::string_view action) {
  const std::string id = req.projectId();
  if (action == "start") {
    co_await lifecycle->startProject(id);
  } else if (action == "stop") {
    co_await lifecycle->stopProject(id);
  } else {
    co_await lifecycle->restartProject(id);
  }
  co_return okReply();
}

// Asks the game server itself for its player count. `bind` is taken by value because the coroutine
// may still use it after its caller has returned.
awaitable<Response> players(std::string bind, AgentRequest& req) {
  checkProjectId(req.param("id"));  // the agent keeps no port records, so the id is only checked
  const auto port = playersPort(req.query("port"));
  // The ping takes the path players take: the published address, or loopback for a wildcard.
  const std::string host = bind == "0.0.0.0" ? "127.0.0.1" : bind;
  // Declared outside the try so that only the ping is covered: whatever way the ping fails becomes
  // a 503, while an error in building the reply keeps its own status.
  presets::PingResult result;
  try {
    result = co_await presets::mcPing(host, port);
  } catch (const std::exception&) {
    throw Error("server unreachable", 503);
  }
  co_return http::jsonResponse(presets::playersJson(result));
}

void addLifecycleRoutes(Api& api, const Services& services) {
  auto lifecycle = services.lifecycle;
  auto reconfiguration = services.reconfiguration;
  api.route(Verb::post, std::string(route::kProjects), [lifecycle](AgentRequest& req) -> awaitable<Response> {
    // Parsing comes before the service call, so a body that is refused leaves the project's
    // containers untouched.
    auto spec = parseProjectSpec(req.body);
    auto containerId = co_await lifecycle->createProject(std::move(spec));
    co_return http::jsonResponse(json::object{{"containerId", containerId}}, 201);
  });
  // Like create and reconfigure, this route has no id in its path; the project is named by the
  // spec in the body.
  api.route(Verb::post, "/projects/reset", [lifecycle](AgentRequest& req) -> awaitable<Response> {
    auto spec = parseProjectSpec(req.body);
    auto containerId = co_await lifecycle->resetProject(std::move(spec));
    co_return http::jsonResponse(json::object{{"containerId", containerId}});
  });
  api.route(Verb::post, "/projects/reconfigure", [reconfiguration](AgentRequest& req) -> awaitable<Response> {
    auto spec = parseProjectSpec(req.body);
    auto containerId = co_await reconfiguration->reconfigureProject(std::move(spec));
    co_return http::jsonResponse(json::object{{"containerId", containerId}});
  });
  // The views point at string literals and route constants, so the handlers below can keep
  // `action` after this array is gone.
  const std::pair<std::string_view, std::string_view> actions[] = {
      {"start", route::kStart}, {"stop", route::kStop}, {"restart", route::kRestart}};
  for (const auto& [action, pattern] : actions) {
    // This lambda is not a coroutine: it hands copies of its captures to lifecycleAction, whose
    // frame then owns them. The lambdas with co_await in their own body read captures from the
    // closure instead, so the stored handler has to outlive the call.
    api.route(Verb::post, std::string(pattern),
              [lifecycle, action](AgentRequest& req) { return lifecycleAction(lifecycle, req, action); });
  }
  api.route(Verb::delete_, std::string(route::kProject),
            [lifecycle](AgentRequest& req) -> awaitable<Response> {
              auto id = req.projectId();
              co_await lifecycle->destroyProject(std::move(id));
              co_return okReply();
            });
}

void addReadRoutes(Api& api, const Services& services) {
  auto observation = services.observation;
  api.route(Verb::get, std::string(route::kState), [observation](AgentRequest& req) -> awaitable<Response> {
    auto id = req.projectId();
    auto state = co_await observation->getState(std::move(id));
    co_return http::jsonResponse(state.toJson());
  });
  api.route(Verb::get, std::string(route::kUsage), [observation](AgentRequest& req) -> awaitable<Response> {
    auto id = req.projectId();
    auto usage = co_await observation->projectUsage(std::move(id));
    co_return http::jsonResponse(usage.toJson());
  });
  api.route(Verb::get, "/host/stats", [observation](AgentRequest&) -> awaitable<Response> {
    auto stats = co_await observation->hostStats();
    co_return http::jsonResponse(stats.toJson());
  });
  api.route(Verb::get, "/host/containers", [observation](AgentRequest&) -> awaitable<Response> {
    json::array rows;
    // Kept in a local so that the rows stay alive for the whole loop.
    const auto all = co_await observation->containerStats();
    for (const auto& usage : all) rows.push_back(usage.toJson());
    co_return http::jsonResponse(json::object{{"containers", std::move(rows)}});
  });
  api.route(Verb::get, "/projects/{id}/players",
            [bind = services.publicBindIp](AgentRequest& req) { return players(bind, req); });
}

awaitable<Response> console(std::shared_ptr<Access> access, AgentRequest& req,
                            std::chrono::milliseconds limit) {
  const std::string id = req.projectId();
  auto command = consoleCommand(req.body);
  // This only creates the coroutine. It starts when awaited inside withTimeout below, so the whole
  // run counts against the limit, after which the caller gets a 504.
  auto run = access->runConsoleCommand(id, std::move(command));
  auto output =
      co_await withTimeout(std::move(run), limit, "the console command did not finish in time", 504);
  co_return http::jsonResponse(json::object{{"ok", true}, {"output", output}});
}

void addConsoleRoutes(Api& api, const Services& services) {
  auto access = services.access;
  api.route(Verb::post, "/projects/{id}/command", [access, limit = services.consoleLimit](AgentRequest& req) {
    return console(access, req, limit);
  });
  api.route(Verb::post, "/projects/{id}/ssh/enable", [access](AgentRequest& req) -> awaitable<Response> {
    // The id is checked before the body, so a request with both wrong is answered for its id.
    const std::string id = req.projectId();
    auto ssh = parseSshEnableRequest(req.body);
    co_await access->enableSsh(id, ssh.publicKey, ssh.port);
    co_return okReply();
  });
  api.route(Verb::post, "/projects/{id}/ssh/disable", [access](AgentRequest& req) -> awaitable<Response> {
    auto id = req.projectId();
    co_await access->disableSsh(std::move(id));
    co_return okReply();
  });
}

}  // namespace

// A body that is null or not an object, a missing `command` and one that is not a string all end
// in the same 400.
std::string consoleCommand(const json::value& body) {
  const auto* object = body.if_object();
  const auto* command = object ? object->if_contains("command") : nullptr;
  if (!command || !command->is_string()) throw Error("invalid command", 400);
  auto text = text::trim(command->as_string(), text::kAsciiSpace);
  // Characters, not bytes: continuation bytes of UTF-8 do not count.
  auto characters = std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xC0) != 0x80; });
  // The limit applies after trimming: 500 letters with 100 spaces around them pass, as do 512
  // two-byte letters (1024 bytes), while 513 ASCII letters are refused.
  if (text.empty() || characters > 512) throw Error("invalid command", 400);
  return std::string(text);
}

// Zero stands for "no valid port" throughout, so a missing, empty or malformed value falls through
// to the one range check at the end.
std::uint16_t playersPort(const std::optional<std::string>& text) {
  int port = 0;
  if (text && !text->empty()) {
    const char* end = text->data() + text->size();
    auto [ptr, ec] = std::from_chars(text->data(), end, port);
    // The whole text must be the number: "80x" parses as 80 but stops at the x and is reset to 0.
    // "70000" parses cleanly and is left to the range check, as is "-1".
    if (ec != std::errc() || ptr != end) port = 0;
  }
  if (port < 1 || port > 65535) throw Error("invalid port", 400);
  return static_cast<std::uint16_t>(port);
}

// Must be called before Api::server(), which does not see routes added later. The WebSocket
// streams are registered separately by addStreamRoutes.
void addProjectRoutes(Api& api, const ProjectRouteServices& services) {
  addLifecycleRoutes(api, services);
  addReadRoutes(api, services);
  addConsoleRoutes(api, services);
}

}  // namespace qv::agent
