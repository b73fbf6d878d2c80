// The three WebSocket streams: each authenticates with its own scoped token, then relays one
// engine stream to the client until either side ends it.
#include "api/project_routes.hpp"
#include "projects/stats.hpp"
#include "qv/agent_protocol.hpp"
#include "qv/error.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/url/parse.hpp>

namespace qv::agent {

namespace {

using namespace asio::experimental::awaitable_operators;
using http::WebSocket;

constexpr std::uint16_t kNormal = 1000;
constexpr std::uint16_t kServerError = 1011;
constexpr std::uint16_t kUnauthorised = 4401;
constexpr std::string_view kShellScript =
    "if command -v bash >/dev/null 2>&1; then exec bash; else exec sh; fi";

struct StreamSetup {
  std::shared_ptr<ProjectEngine> engine;
  std::shared_ptr<docker::Docker> docker;
  std::string credential;
};

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::optional<std::string> tokenOf(const Context& ctx) {
  auto target = ctx.request.target();
  auto parsed = boost::urls::parse_origin_form(std::string_view(target.data(), target.size()));
  if (!parsed) return std::nullopt;
  auto params = parsed->params();
  auto it = params.find("token");
  if (it == params.end() || (*it).value.empty()) return std::nullopt;
  return std::string((*it).value);
}

// Cut to at most `limit` bytes without splitting a UTF-8 sequence.
std::string cutReason(std::string text, std::size_t limit = 100) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text;
}

// The project the token is for, or nullopt after closing the socket with 4401.
awaitable<std::optional<std::string>> authenticate(WebSocket& ws, const Context& ctx, std::string credential,
                                                   std::string scope) {
  auto token = tokenOf(ctx);
  if (!token) {
    co_await ws.close(kUnauthorised, "missing token");
    co_return std::nullopt;
  }
  auto claims = agent_protocol::verifyStreamToken(credential, *token, scope, nowMs() / 1000);
  if (!claims) {
    co_await ws.close(kUnauthorised, "invalid token");
    co_return std::nullopt;
  }
  co_return claims->project;
}

// Engine → client. Returns the close code the end calls for.
awaitable<std::uint16_t> relayOutput(WebSocket* ws, docker::ReadStream* source, bool binary) {
  try {
    while (auto piece = co_await source->read()) {
      if (!ws->isOpen()) co_return kNormal;
      if (binary) {
        co_await ws->writeBinary(*piece);
      } else {
        co_await ws->writeText(*piece);
      }
    }
  } catch (const std::exception&) {
    co_return kServerError;
  }
  co_return kNormal;
}

// Client → nowhere: returns once the client closes; what it sends is ignored.
awaitable<void> untilClientCloses(WebSocket* ws) {
  while (co_await ws->read()) {
  }
}

awaitable<void> finish(WebSocket& ws, std::variant<std::uint16_t, std::monostate> outcome) {
  if (outcome.index() == 1) co_return;  // the client left; nothing to tell it
  const auto code = std::get<0>(outcome);
  co_await ws.close(code, code == kNormal ? "" : "stream error");
}

// {"t":"input","d":...} and {"t":"resize","cols":..,"rows":..}; anything else is ignored.
awaitable<void> terminalInput(WebSocket* ws, docker::ExecSession* session, docker::Docker* docker,
                              std::string execId) {
  while (auto message = co_await ws->read()) {
    boost::system::error_code ec;
    auto value = json::parse(*message, ec);
    const auto* object = ec ? nullptr : value.if_object();
    if (!object) continue;
    const auto* type = object->if_contains("t");
    if (!type || !type->is_string()) continue;
    if (type->as_string() == "input") {
      const auto* data = object->if_contains("d");
      if (data && data->is_string()) co_await session->write(data->as_string());
    } else if (type->as_string() == "resize") {
      const auto* cols = object->if_contains("cols");
      const auto* rows = object->if_contains("rows");
      if (!cols || !rows || !cols->is_int64() || !rows->is_int64()) continue;
      try {
        co_await docker->resizeExec(execId, static_cast<int>(cols->as_int64()),
                                    static_cast<int>(rows->as_int64()));
      } catch (const std::exception&) {
        // a failed resize leaves the terminal as it was
      }
    }
  }
}

awaitable<void> terminal(StreamSetup setup, WebSocket& ws, Context& ctx) {
  auto project = co_await authenticate(ws, ctx, setup.credential, "terminal");
  if (!project) co_return;
  std::unique_ptr<docker::ExecSession> session;
  std::string execId;
  std::optional<std::string> failure;
  try {
    docker::ExecOptions options{.env = {"TERM=xterm-256color"}, .tty = true, .attachStdin = true};
    if (co_await setup.engine->isJavaMinecraft(*project)) {
      options.cmd = {"rcon-cli"};
    } else {
      options.cmd = {"/bin/sh", "-c", std::string(kShellScript)};
    }
    session = co_await setup.docker->execAttached("qv-" + *project, std::move(options), &execId);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) {
    co_await ws.close(kServerError, cutReason(std::move(*failure)));
    co_return;
  }
  auto outcome = co_await (relayOutput(&ws, session.get(), true) ||
                           terminalInput(&ws, session.get(), setup.docker.get(), execId));
  session->close();
  co_await finish(ws, std::move(outcome));
}

awaitable<void> logs(StreamSetup setup, WebSocket& ws, Context& ctx) {
  auto project = co_await authenticate(ws, ctx, setup.credential, "logs");
  if (!project) co_return;
  std::unique_ptr<docker::ReadStream> source;
  std::optional<std::string> failure;
  try {
    source = co_await setup.docker->logs("qv-" + *project, true, 200);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) {
    co_await ws.close(kServerError, cutReason(std::move(*failure)));
    co_return;
  }
  auto outcome = co_await (relayOutput(&ws, source.get(), false) || untilClientCloses(&ws));
  source->close();
  co_await finish(ws, std::move(outcome));
}

// Splits the engine's statistics into lines and sends one sample per complete, parseable line.
awaitable<std::uint16_t> relayStats(WebSocket* ws, docker::ReadStream* source) {
  std::string pending;
  std::optional<json::object> previous;
  try {
    while (auto piece = co_await source->read()) {
      pending += *piece;
      std::size_t start = 0;
      for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n', start)) {
        std::string_view line(pending.data() + start, end - start);
        start = end + 1;
        if (line.find_first_not_of(" \t\r") == std::string_view::npos) continue;
        boost::system::error_code ec;
        auto value = json::parse(line, ec);
        if (ec || !value.is_object()) continue;
        auto sample = statsSample(previous ? &*previous : nullptr, value.as_object(), nowMs());
        previous = std::move(value.as_object());
        if (!ws->isOpen()) co_return kNormal;
        co_await ws->writeText(json::serialize(sample.toJson()));
      }
      pending.erase(0, start);
    }
  } catch (const std::exception&) {
    co_return kServerError;
  }
  co_return kNormal;
}

awaitable<void> stats(StreamSetup setup, WebSocket& ws, Context& ctx) {
  auto project = co_await authenticate(ws, ctx, setup.credential, "stats");
  if (!project) co_return;
  std::unique_ptr<docker::ReadStream> source;
  std::optional<std::string> failure;
  try {
    source = co_await setup.docker->stats("qv-" + *project);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) {
    co_await ws.close(kServerError, cutReason(std::move(*failure)));
    co_return;
  }
  auto outcome = co_await (relayStats(&ws, source.get()) || untilClientCloses(&ws));
  source->close();
  co_await finish(ws, std::move(outcome));
}

}  // namespace

void addStreamRoutes(Api& api, std::shared_ptr<ProjectEngine> engine, std::shared_ptr<docker::Docker> docker,
                     std::string credential) {
  StreamSetup setup{std::move(engine), std::move(docker), std::move(credential)};
  api.stream("/ws/terminal", [setup](WebSocket& ws, Context& ctx) { return terminal(setup, ws, ctx); });
  api.stream("/ws/logs", [setup](WebSocket& ws, Context& ctx) { return logs(setup, ws, ctx); });
  api.stream("/ws/stats", [setup](WebSocket& ws, Context& ctx) { return stats(setup, ws, ctx); });
}

}  // namespace qv::agent
