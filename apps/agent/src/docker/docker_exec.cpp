// Commands inside containers, and the streams read from them: logs, statistics, archives.
#include "docker/docker_engine.hpp"
#include "docker/docker_streams.hpp"
#include "qv/deadline.hpp"

#include <algorithm>

namespace qv::agent::docker::detail {

namespace {

json::array stringArray(const std::vector<std::string>& items) {
  json::array out;
  for (const auto& item : items) out.emplace_back(item);
  return out;
}

// Detach is false so that the reply's connection carries the command's output. The tty value has
// to match the one createExec sent, so both callers pass options.tty to each.
json::object execStartBody(bool tty) {
  return json::object{{"Detach", false}, {"Tty", tty}};
}

// Empty input writes nothing but still ends the sending side, so the command sees end of file on
// its stdin. Without that, a command that reads until the end, such as cat, would never finish.
// Only sending stops; collectOutput goes on reading from the same connection.
awaitable<void> feedInput(std::shared_ptr<Conn> conn, std::string input) {
  if (!input.empty()) co_await conn->write(std::move(input));
  conn->shutdownSend();
}

// With a terminal the bytes are plain output and err stays empty. Otherwise a single Demuxer takes
// the pieces in order: payloads of stream 1 go to out, those of stream 2 to err, and any other
// stream number is dropped. The whole output is gathered in memory until the connection reports
// its end; exitCode is filled in later by exec.
awaitable<ExecResult> collectOutput(std::shared_ptr<Conn> conn, bool tty) {
  ExecResult result;
  Demuxer demux;
  while (auto piece = co_await conn->readSome()) {
    if (tty) {
      result.out += *piece;
      continue;
    }
    demux.feed(*piece, [&result](int stream, std::string_view payload) {
      if (stream == 1) result.out += payload;
      if (stream == 2) result.err += payload;
    });
  }
  co_return result;
}

// Runs on the connection's strand (bothOf starts the feeder there): input and output flow at once, so a
// process that answers before it has read everything cannot stall on a full pipe.
awaitable<ExecResult> runExecIo(std::shared_ptr<Conn> conn, std::optional<std::string> input, bool tty) {
  // Without input there is nothing to feed and the sending side is left open; createExec was then
  // told not to attach stdin.
  if (!input) co_return co_await collectOutput(conn, tty);
  co_return co_await bothOf(feedInput(conn, std::move(*input)), collectOutput(conn, tty));
}

// The id is checked and encoded, but `rest` is appended as it is, so callers pass fixed text. For
// example, id "/web" with "/logs" gives "/containers/web/logs".
std::string containerPath(const std::string& id, std::string_view rest) {
  return "/containers/" + objectSegment(id, "container") + std::string(rest);
}

// An empty path is refused here with a 400, before any request is made. Slashes are encoded too:
// "/etc/hosts" becomes "?path=%2Fetc%2Fhosts".
std::string archiveQuery(const std::string& path) {
  if (path.empty()) throw Error("An archive path is required.", 400);
  return Query().add("path", path).str();
}

}  // namespace

// Registers the command without running it; the later POST to /exec/{id}/start runs it. Stdin is
// governed by the attachStdin argument and not by options.attachStdin, because exec decides it
// from whether input was given.
awaitable<std::string> Engine::createExec(std::string id, ExecOptions options, bool attachStdin) {
  json::object body{{"AttachStdin", attachStdin},
                    {"AttachStdout", true},
                    {"AttachStderr", true},
                    {"Tty", options.tty},
                    {"Cmd", stringArray(options.cmd)}};
  // Optional fields are sent only when set, so that leaving them out keeps the container's own
  // environment, user and working directory.
  if (!options.env.empty()) body["Env"] = stringArray(options.env);
  if (!options.user.empty()) body["User"] = options.user;
  if (!options.workingDir.empty()) body["WorkingDir"] = options.workingDir;
  const auto reply =
      co_await callObject(limits_.change, bhttp::verb::post, containerPath(id, "/exec"), std::move(body));
  const auto* execId = reply.if_contains("Id");
  // A successful reply without a usable Id is the engine's failure, not the caller's, hence 502.
  if (!execId || !execId->is_string()) throw Error("The container engine did not return the exec's Id.", 502);
  co_return std::string(execId->as_string());
}

// The output can end a moment before the engine has recorded the exit; ask until it has.
awaitable<int> Engine::pollExitCode(std::string execId) {
  // The pause doubles up to a cap: 5, 10, 20, 40, 80, 160, then 250 ms for every later round.
  // Short commands are answered quickly and slow ones do not flood the engine.
  auto pause = std::chrono::milliseconds(5);
  for (;;) {
    const auto state = co_await inspectExec(execId);
    const auto* running = state.if_contains("Running");
    const auto* code = state.if_contains("ExitCode");
    // A missing or non-boolean Running counts as stopped, but a numeric ExitCode is still
    // required. A reply with Running false and ExitCode null therefore leads to another round.
    if ((!running || !running->is_bool() || !running->as_bool()) && code && code->is_number()) {
      co_return static_cast<int>(code->to_number<std::int64_t>());
    }
    co_await sleepFor(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(250));
  }
}

// pollExitCode has no end of its own; this limit is what stops it if the engine never reports a
// code.
awaitable<int> Engine::exitCodeOf(std::string execId) {
  co_return co_await withTimeout(pollExitCode(std::move(execId)), limits_.execExit,
                                 "The container engine did not report the command's exit code in time.");
}

// Create, start, pump the streams, then ask for the exit code: the stream carries only output, so
// the code needs separate requests. Reading the output has no time limit here; only the steps
// around it do.
awaitable<ExecResult> Engine::exec(std::string id, ExecOptions options, std::optional<std::string> input) {
  // Input that is present but empty still attaches stdin, and the command then reads end of file
  // at once.
  const auto execId = co_await createExec(id, options, input.has_value());
  auto conn = co_await open(bhttp::verb::post, "/exec/" + objectSegment(execId, "exec") + "/start",
                            execStartBody(options.tty), true);
  auto result =
      co_await asio::co_spawn(conn->strand(), runExecIo(conn, std::move(input), options.tty), use_awaitable);
  conn->close();
  result.exitCode = co_await exitCodeOf(execId);
  co_return result;
}

// Hands the live connection to the caller instead of collecting the output. The exit code is not
// fetched here; the id written to execId is what inspectExec and resizeExec need.
awaitable<std::unique_ptr<ExecSession>> Engine::execAttached(std::string id, ExecOptions options,
                                                             std::string* execId) {
  const auto created = co_await createExec(id, options, options.attachStdin);
  auto conn = co_await open(bhttp::verb::post, "/exec/" + objectSegment(created, "exec") + "/start",
                            execStartBody(options.tty), true);
  // Written only once the start has succeeded, so a failed call leaves the caller's string
  // untouched. The pointer may be null, but otherwise must stay valid until this coroutine
  // completes.
  if (execId) *execId = created;
  co_return makeStream(std::move(conn), options.tty ? Framing::Raw : Framing::Demux);
}

awaitable<void> Engine::resizeExec(std::string execId, int cols, int rows) {
  // The engine takes height first while the parameters give columns first: cols 80 and rows 24
  // become "?h=24&w=80".
  const auto query = Query().add("h", rows).add("w", cols).str();
  co_await call(limits_.inspect, bhttp::verb::post,
                "/exec/" + objectSegment(execId, "exec") + "/resize" + query);
}

awaitable<json::object> Engine::inspectExec(std::string execId) {
  co_return co_await callObject(limits_.inspect, bhttp::verb::get,
                                "/exec/" + objectSegment(execId, "exec") + "/json");
}

awaitable<std::unique_ptr<ByteSource>> Engine::logs(std::string id, bool follow, int tail) {
  // A container with a terminal logs its raw output; any other multiplexes its two streams.
  const auto container = co_await inspectContainer(id);
  bool tty = false;
  if (const auto* config = container.if_contains("Config"); config && config->is_object()) {
    if (const auto* t = config->as_object().if_contains("Tty"); t && t->is_bool()) tty = t->as_bool();
  }
  Query query;
  query.add("stdout", "1").add("stderr", "1").add("follow", follow ? "1" : "0");
  if (tail >= 0) {
    query.add("tail", tail);
  } else {
    query.add("tail", "all");
  }
  auto conn = co_await open(bhttp::verb::get, containerPath(id, "/logs") + query.str());
  co_return makeStream(std::move(conn), tty ? Framing::Raw : Framing::Demux);
}

awaitable<std::unique_ptr<ByteSource>> Engine::stats(std::string id) {
  auto conn = co_await open(bhttp::verb::get, containerPath(id, "/stats") + Query().add("stream", "1").str());
  co_return makeStream(std::move(conn), Framing::Lines);
}

// With stream=0 the engine sends a single sample and ends the reply, so it can go through
// callObject and its time limit.
awaitable<json::object> Engine::statsOnce(std::string id) {
  co_return co_await callObject(limits_.inspect, bhttp::verb::get,
                                containerPath(id, "/stats") + Query().add("stream", "0").str());
}

awaitable<Answer<std::unique_ptr<ByteSource>>> Engine::tryGetArchive(std::string id, std::string path) {
  auto conn = co_await attemptOpen(bhttp::verb::get, containerPath(id, "/archive") + archiveQuery(path));
  if (!conn) co_return std::unexpected(std::move(conn.error()));
  co_return makeStream(std::move(*conn), Framing::Raw);
}

awaitable<void> Engine::putArchive(std::string id, std::string path, ByteSource& tar) {
  auto target = co_await versioned(containerPath(id, "/archive") + archiveQuery(path));
  http::StreamRequest request{.method = bhttp::verb::put, .target = std::move(target), .host = "docker"};
  request.headers.emplace_back("Content-Type", "application/x-tar");
  request.upload = &tar;
  auto conn = co_await http::openStream(socketPath_, std::move(request), streamOptions());
  if (conn->status() >= 400) co_await failFromReply(conn);
  co_await conn->readAll();
}

}  // namespace qv::agent::docker::detail
