// The three WebSocket streams: each authenticates with its own scoped token, then relays one
// engine stream to the client until either side ends it.
#include "api/project_routes.hpp"
#include "projects/stats.hpp"
#include "qv/agent_contract.hpp"
#include "qv/crypto.hpp"
#include "qv/deadline.hpp"
#include "qv/error.hpp"
#include "qv/task_group.hpp"
#include "qv/text.hpp"

#include <boost/url/parse.hpp>

namespace qv::agent {

namespace {

using http::WebSocket;

constexpr std::uint16_t kNormal = 1000;
constexpr std::uint16_t kServerError = 1011;
constexpr std::uint16_t kUnauthorised = 4401;
constexpr std::string_view kShellScript =
    "if command -v bash >/dev/null 2>&1; then exec bash; else exec sh; fi";
// The engine leaves an exec running when its attached connection closes, so a console marks its
// processes with its own mark in their environment, and its end hangs them up (then kills what
// ignored that), as closing a real terminal would. $1 is the mark.
constexpr std::string_view kHangUpScript =
    "sweep() { found=; for p in /proc/[0-9]*; do case \"$(cat \"$p/environ\" 2>/dev/null)\" in "
    "*\"QV_CONSOLE=$1\"*) kill \"-$2\" \"${p#/proc/}\" 2>/dev/null; found=1;; esac; done; }; "
    "sweep \"$1\" HUP; if [ -n \"$found\" ]; then sleep 1; sweep \"$1\" KILL; fi; exit 0";
constexpr auto kHangUpLimit = std::chrono::seconds(10);
// How long a client has to answer our close before its socket is cut.
constexpr auto kCloseAnswerLimit = std::chrono::seconds(5);

struct StreamSetup {
  std::shared_ptr<Access> access;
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
awaitable<std::optional<std::string>> authenticate(WebSocket& ws, const Context& ctx,
                                                   const std::string* credential, std::string_view scope) {
  auto token = tokenOf(ctx);
  if (!token) {
    co_await ws.close(kUnauthorised, "missing token");
    co_return std::nullopt;
  }
  auto claims = agent_protocol::verifyStreamToken(*credential, *token, scope, nowMs() / 1000);
  if (!claims) {
    co_await ws.close(kUnauthorised, "invalid token");
    co_return std::nullopt;
  }
  co_return claims->project;
}

// Engine → client. Returns the close code the end calls for. Text frames must be valid UTF-8, and
// the engine cuts its output anywhere, so text goes through a decoder that holds a cut sequence.
awaitable<std::uint16_t> relayOutput(WebSocket* ws, ByteSource* source, bool binary) {
  text::Utf8Stream text;
  try {
    while (auto piece = co_await source->read()) {
      if (!ws->isOpen()) co_return kNormal;
      if (binary) {
        co_await ws->writeBinary(*piece);
        continue;
      }
      const std::string decoded = text.feed(*piece);
      if (!decoded.empty()) co_await ws->writeText(decoded);
    }
    const std::string rest = text.finish();
    if (!rest.empty() && ws->isOpen()) co_await ws->writeText(rest);
  } catch (const std::exception&) {
    co_return kServerError;
  }
  co_return kNormal;
}

enum class Feed { terminal, logs, stats };

// One relay between a client and an engine stream.
struct Session {
  WebSocket* ws;
  ByteSource* source;
  Feed feed;
  docker::ExecSession* exec = nullptr;  // terminal only
  docker::Docker* docker = nullptr;
  std::string execId;
};

awaitable<void> terminalMessage(Session* session, std::string message);
awaitable<std::uint16_t> relayStats(WebSocket* ws, ByteSource* source);

// Reads the client's messages until it closes, then ends the engine stream so the relay stops.
awaitable<void> watchClient(Session* session) {
  try {
    while (auto message = co_await session->ws->read()) {
      if (session->feed == Feed::terminal) co_await terminalMessage(session, std::move(*message));
    }
  } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch)
    // a failed write to the engine ends the session like a close
  }
  session->source->close();
}

awaitable<std::uint16_t> pump(Session* session) {
  if (session->feed == Feed::stats) return relayStats(session->ws, session->source);
  return relayOutput(session->ws, session->source, session->feed == Feed::terminal);
}

// Relays until either side ends: the engine's end closes the socket with 1000, its failure with
// 1011; a client that left gets nothing more. Returns once the client watcher has finished too.
// (Not `a || b`: "no awaitable operators", qv/deadline.hpp.)
awaitable<void> relay(Session* session) {
  auto ex = co_await asio::this_coro::executor;
  TaskGroup watcher;
  watcher.spawn(ex, watchClient(session), log::TaskEnd{"streams", "client watcher failed"});
  const std::uint16_t code = co_await pump(session);
  WebSocket& ws = *session->ws;
  if (watcher.running() > 0) {
    const std::string_view reason = code == kNormal ? "" : "stream error";
    co_await ws.close(code, reason);
  }
  // The watcher reads the client's answer to the close; a client that never answers is cut off.
  const bool answered = co_await watcher.emptyWithin(kCloseAnswerLimit);
  if (!answered) {
    boost::system::error_code ec;
    ws.stream().next_layer().socket().close(ec);
    co_await watcher.ended();
  }
}

// {"t":"input","d":...} and {"t":"resize","cols":..,"rows":..}; anything else is ignored.
awaitable<void> terminalMessage(Session* session, std::string message) {
  boost::system::error_code ec;
  auto value = json::parse(message, ec);
  const auto* object = ec ? nullptr : value.if_object();
  const auto* type = object ? object->if_contains("t") : nullptr;
  if (!type || !type->is_string()) co_return;
  if (type->as_string() == "input") {
    const auto* data = object->if_contains("d");
    if (!data || !data->is_string()) co_return;
    const std::string_view bytes = data->as_string();
    co_await session->exec->write(bytes);
  } else if (type->as_string() == "resize") {
    const auto* cols = object->if_contains("cols");
    const auto* rows = object->if_contains("rows");
    if (!cols || !rows || !cols->is_int64() || !rows->is_int64()) co_return;
    const int width = static_cast<int>(cols->as_int64());
    const int height = static_cast<int>(rows->as_int64());
    try {
      co_await session->docker->resizeExec(session->execId, width, height);
    } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch)
      // a failed resize leaves the terminal as it was
    }
  }
}

// Ends every process of the console marked `mark`; a failure is logged and leaves them.
awaitable<void> hangUp(docker::Docker* docker, std::string container, std::string mark) {
  std::string failure;
  try {
    docker::ExecOptions options{.cmd = {"/bin/sh", "-c", std::string(kHangUpScript), "sh", mark}};
    auto done = co_await withinLimit(docker->exec(std::move(container), std::move(options)), kHangUpLimit);
    if (!done) failure = "timed out";
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) logJson({{"level", "warn"}, {"msg", "console hang-up failed"}, {"error", failure}});
}

awaitable<void> terminal(StreamSetup setup, WebSocket& ws, Context& ctx) {
  auto project = co_await authenticate(ws, ctx, &setup.credential, "terminal");
  if (!project) co_return;
  std::unique_ptr<docker::ExecSession> session;
  std::string execId;
  std::optional<std::string> failure;
  const std::string mark = crypto::randomToken().substr(0, 32);
  try {
    docker::ExecOptions options{
        .env = {"TERM=xterm-256color", "QV_CONSOLE=" + mark}, .tty = true, .attachStdin = true};
    // Through a local ("await into a local", qv/deadline.hpp).
    const bool javaMinecraft = co_await setup.access->isJavaMinecraft(*project);
    if (javaMinecraft) {
      options.cmd = {"rcon-cli"};
    } else {
      options.cmd = {"/bin/sh", "-c", std::string(kShellScript)};
    }
    std::string container = "qv-" + *project;
    session = co_await setup.docker->execAttached(std::move(container), std::move(options), &execId);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) {
    const std::string reason = cutReason(std::move(*failure));
    co_await ws.close(kServerError, reason);
    co_return;
  }
  Session relayed{&ws, session.get(), Feed::terminal, session.get(), setup.docker.get(), execId};
  co_await relay(&relayed);
  session.reset();
  co_await hangUp(setup.docker.get(), "qv-" + *project, mark);
}

// The log and statistics streams: only the engine call and the relay differ.
awaitable<void> engineFeed(StreamSetup setup, WebSocket& ws, Context& ctx, Feed feed) {
  const std::string_view scope = feed == Feed::logs ? "logs" : "stats";
  auto project = co_await authenticate(ws, ctx, &setup.credential, scope);
  if (!project) co_return;
  std::unique_ptr<ByteSource> source;
  std::optional<std::string> failure;
  try {
    std::string container = "qv-" + *project;
    if (feed == Feed::logs) {
      source = co_await setup.docker->logs(std::move(container), true, 200);
    } else {
      source = co_await setup.docker->stats(std::move(container));
    }
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) {
    const std::string reason = cutReason(std::move(*failure));
    co_await ws.close(kServerError, reason);
    co_return;
  }
  Session relayed{&ws, source.get(), feed};
  co_await relay(&relayed);
}

// Splits the engine's statistics into lines and sends one sample per complete, parseable line.
awaitable<std::uint16_t> relayStats(WebSocket* ws, ByteSource* source) {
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
        const std::string text = json::serialize(sample.toJson());
        co_await ws->writeText(text);
      }
      pending.erase(0, start);
    }
  } catch (const std::exception&) {
    co_return kServerError;
  }
  co_return kNormal;
}

}  // namespace

void addStreamRoutes(Api& api, std::shared_ptr<Access> access, std::shared_ptr<docker::Docker> docker,
                     std::string credential) {
  StreamSetup setup{std::move(access), std::move(docker), std::move(credential)};
  api.stream(agent_contract::path(agent_contract::route::kStream, {"terminal"}),
             [setup](WebSocket& ws, Context& ctx) { return terminal(setup, ws, ctx); });
  api.stream(agent_contract::path(agent_contract::route::kStream, {"logs"}),
             [setup](WebSocket& ws, Context& ctx) { return engineFeed(setup, ws, ctx, Feed::logs); });
  api.stream(agent_contract::path(agent_contract::route::kStream, {"stats"}),
             [setup](WebSocket& ws, Context& ctx) { return engineFeed(setup, ws, ctx, Feed::stats); });
}

}  // namespace qv::agent
