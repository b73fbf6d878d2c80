/*
 * Answers one parsed client request, mostly by passing it to the engine and relaying the reply.
 * handle wraps answer, which serves pings and whole replies directly and sends the rest through
 * authorise, then to joinExec for an upgraded connection or streamed for the others. Failures
 * travel as exceptions up to handle, which logs them and writes the error reply, so checks belong
 * before the first reply byte. A false result means the connection cannot carry another request: a
 * write failed, a stream broke, or the socket was given over to an exec.
 */
#include "broker/guards.hpp"
#include "broker/handlers.hpp"

#include "qv/log_output.hpp"

#include <algorithm>
#include <cctype>

namespace qv::broker {

namespace bhttp = boost::beast::http;

namespace {

// The container a forwarded request acts on must be managed: the exec's own container for an exec.
awaitable<json::object> authorise(Context& ctx, const Request& r) {
  switch (r.op) {
    case Op::ExecInspect:
    case Op::ExecStart:
    case Op::ExecResize: {
      auto exec = co_await ctx.engine.inspect("/exec/" + r.object + "/json");
      if (!exec || !exec->is_object()) throw Error("not found", 404);
      // The exec id says nothing about ownership, so the container is taken from the engine's own
      // record and must pass the same managed check as a direct request. The record is returned
      // because joinExec reads the terminal setting from it.
      std::string container = textAt(exec->get_object(), "ContainerID");
      if (!isObjectId(container)) throw Refused{"exec"};
      co_await managedContainer(ctx, container);
      co_return exec->get_object();
    }
    case Op::DeleteVolume:
      co_await checkVolume(ctx, r.object);
      co_return json::object{};
    case Op::PullImage:
    case Op::DeleteNetwork:
    case Op::Connect:
    case Op::Disconnect:
      co_return json::object{};
    // An operation without a case of its own lands here, where its object must be a managed
    // container.
    default:
      co_return co_await managedContainer(ctx, r.object);
  }
}

awaitable<void> pumpToEngine(Local::socket& socket, std::string early,
                             std::shared_ptr<http::StreamConnection> conn) {
  try {
    if (!early.empty()) co_await conn->write(std::move(early));
    std::vector<char> data(16384);
    for (;;) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(data), asio::as_tuple(use_awaitable));
      if (ec) break;
      co_await conn->write(std::string(data.data(), n));
    }
    // The client's end of input closes only the sending half, so the command sees its input end
    // while its output can still flow back. A failed write closes the whole connection instead.
    conn->shutdownSend();
  } catch (const std::exception&) {
    conn->close();
  }
}

// The client's connection joined to the exec's standard streams, through the broker: the
// client never holds the engine's socket.
awaitable<bool> joinExec(Context& ctx, Local::socket& socket, boost::beast::flat_buffer& buffer,
                         const Request& r, const json::object& exec, std::size_t skip) {
  // The terminal setting comes from the exec's record, not from the client's start request, so the
  // start matches how the exec was created.
  bool tty = false;
  if (const json::value* t = objectAt(exec, "ProcessConfig").if_contains("tty"); t && t->is_bool())
    tty = t->get_bool();
  http::StreamRequest request;
  request.method = bhttp::verb::post;
  request.target = r.engineTarget;
  request.headers.emplace_back(std::string("Content-Type"), std::string("application/json"));
  request.body = json::serialize(json::object{{"Detach", false}, {"Tty", tty}});
  request.upgrade = "tcp";
  auto conn = co_await ctx.engine.open(std::move(request));
  // Tested before the 101 goes out, while handle can still send an ordinary error reply.
  if (!conn->upgraded()) throw Error("exec start refused", int(conn->status()));
  if (!co_await writeRaw(socket,
                         "HTTP/1.1 101 UPGRADED\r\nContent-Type: application/vnd.docker.raw-stream\r\n"
                         "Connection: Upgrade\r\nUpgrade: tcp\r\n\r\n"))
    co_return false;
  // Bytes the client sent early already sit in `buffer`, where the pump, which reads the socket
  // itself, would miss them. The first `skip` bytes are dropped: with 30 buffered and a skip of
  // 28, two reach the command.
  std::string early = boost::beast::buffers_to_string(buffer.data());
  buffer.consume(buffer.size());
  early.erase(0, std::min(skip, early.size()));
  // Input runs in a coroutine of its own because the loop below waits on output; in a single loop,
  // a silent command would block typing.
  asio::co_spawn(socket.get_executor(), pumpToEngine(socket, std::move(early), conn), asio::detached);
  while (auto piece = co_await conn->readSome()) {
    if (!co_await writeRaw(socket, std::move(*piece))) break;
  }
  boost::system::error_code ignored;
  socket.shutdown(Local::socket::shutdown_send, ignored);
  co_return false;
}

awaitable<bool> streamed(Context& ctx, Local::socket& socket, const Request& r, bhttp::verb method,
                         std::string body, ByteSource* upload) {
  http::StreamRequest request{method, r.engineTarget, {}};
  if (upload) {
    request.headers.emplace_back("Content-Type", "application/x-tar");
    request.upload = upload;
  } else if (!body.empty()) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = std::move(body);
  }
  auto conn = co_await ctx.engine.open(std::move(request));
  unsigned status = conn->status();
  // Thrown before anything is written, so handle sends the reply. Only the engine's status is
  // carried on, not its error text.
  if (status >= 400) throw Error("engine call failed", int(status));
  if (r.op == Op::ArchiveHead) {
    std::string stat;
    for (auto [name, value] : conn->headers()) {
      // Header names are case-insensitive in HTTP, so they are lowered before the comparison. If
      // the header is absent, it is sent on empty.
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      if (name == "x-docker-container-path-stat") stat = value;
    }
    std::vector<std::pair<std::string, std::string>> extra;
    extra.emplace_back(std::string("X-Docker-Container-Path-Stat"), std::move(stat));
    co_return co_await writeWhole(socket, status, std::string_view(), std::string_view(), extra);
  }
  // Any engine status below 400 becomes 204 for these two, so a 200 also reaches the client as
  // 204.
  if (r.op == Op::DeleteVolume || r.op == Op::DeleteNetwork)
    co_return co_await writeWhole(socket, 204, std::string_view());
  // These statuses have no body in HTTP, so they must not get the chunked header below.
  if (status == 204 || status == 304) co_return co_await writeWhole(socket, status, std::string_view());
  if (!co_await writeChunkedHead(socket, status, conn->header(bhttp::field::content_type))) co_return false;
  // From here a failure can only end the connection: the reply has started.
  try {
    while (auto piece = co_await conn->readSome()) {
      if (!co_await writeChunk(socket, *piece)) co_return false;
    }
  } catch (const std::exception&) {
    // The closing empty chunk is left out on purpose: its absence lets the client tell a cut-off
    // reply from a finished one.
    co_return false;
  }
  co_return co_await writeChunk(socket, std::string_view());
}

awaitable<bool> answer(Context& ctx, Local::socket& socket, boost::beast::flat_buffer& buffer, Incoming& in) {
  if (in.request.op == Op::Ping) {
    EngineReply reply = co_await ctx.engine.call(bhttp::verb::get, "/_ping");
    if (reply.status != 200) throw Error("engine ping failed", int(reply.status));
    co_return co_await writeWhole(socket, 200, "OK", "text/plain");
  }
  unsigned status = 200;
  // A request answered here returns before authorise runs, so any check it needs has to happen
  // inside wholeReply.
  if (auto whole = co_await wholeReply(ctx, in.request, in.body, status))
    co_return co_await writeWhole(socket, status, *whole);
  json::object subject = co_await authorise(ctx, in.request);
  if (in.upgrade) co_return co_await joinExec(ctx, socket, buffer, in.request, subject, in.skip);
  std::string body = co_await forwardedBody(ctx, in.request, in.body);
  co_return co_await streamed(ctx, socket, in.request, in.method, std::move(body), in.upload);
}

void logFailure(const Incoming& in, int status, std::vector<std::string> fields) {
  // The query is cut off, so its parameters stay out of the log; a target without one is kept
  // whole.
  std::string path = in.request.engineTarget.substr(0, in.request.engineTarget.find('?'));
  log::fields(failureLog(std::string(bhttp::to_string(in.method)), path, status, fields));
}

}  // namespace

awaitable<bool> handle(Context& ctx, Local::socket& socket, boost::beast::flat_buffer& buffer, Incoming in) {
  // Filled in by the handlers and written after them, since C++ does not allow co_await inside a
  // catch block.
  Reply reply;
  try {
    co_return co_await answer(ctx, socket, buffer, in);
  } catch (const Refused& r) {
    logFailure(in, 403, {r.field});
    reply = refusalReply();
  } catch (const Error& e) {
    // An Error whose status is not an HTTP failure, such as 0, is answered as 500.
    int status = e.status() >= 400 ? e.status() : 500;
    // A missing object is answered but not logged.
    if (status != 404) logFailure(in, status, {});
    reply = failureReply(status);
  } catch (const std::exception&) {
    logFailure(in, 500, {});
    reply = failureReply(500);
  }
  co_return co_await writeWhole(socket, unsigned(reply.status), reply.body);
}

}  // namespace qv::broker
