#include "broker/engine_link.hpp"

#include "qv/deadline.hpp"

#include <mutex>

namespace qv::broker {

namespace bhttp = boost::beast::http;

namespace {

constexpr std::size_t kIdleKept = 8;

http::StreamOptions engineOptions() {
  http::StreamOptions options;
  options.peer = "the container engine";
  options.failureStatus = 502;
  options.headerTimeout.reset();  // pulls and waits answer late; the caller's client bounds them
  return options;
}

awaitable<void> connectTo(std::shared_ptr<Local::socket> s, std::string path) {
  auto [ec] = co_await s->async_connect(Local::endpoint(path), asio::as_tuple(use_awaitable));
  if (ec) throw Error("Cannot reach the container engine: " + ec.message() + ".", 502);
}

}  // namespace

// A kept connection holds its read buffer too: a fresh 64 KiB per call cost an allocation and
// the allocator's consolidation on each reply.
struct EngineLink::Kept {
  explicit Kept(asio::any_io_executor ex) : socket(ex) { buffer.reserve(64 * 1024); }
  Local::socket socket;
  boost::beast::flat_buffer buffer;  // reads take its free room: a reply in a few reads
};

// A few idle connections are kept for whole calls: a new one per call cost the engine an accept
// and the broker a connect, a good part of what it adds to a small call.
struct EngineLink::Idle {
  std::mutex mutex;
  std::vector<Socket> sockets;
};

EngineLink::EngineLink(std::string socket) : socket_(std::move(socket)), idle_(std::make_shared<Idle>()) {}

EngineLink::Socket EngineLink::takeIdle() {
  std::lock_guard lock(idle_->mutex);
  if (idle_->sockets.empty()) return nullptr;
  Socket s = std::move(idle_->sockets.back());
  idle_->sockets.pop_back();
  return s;
}

void EngineLink::keep(Socket socket) {
  std::lock_guard lock(idle_->mutex);
  if (idle_->sockets.size() < kIdleKept) idle_->sockets.push_back(std::move(socket));
}

awaitable<EngineLink::Socket> EngineLink::connect() {
  auto s = std::make_shared<Kept>(co_await asio::this_coro::executor);
  auto reached = co_await withinLimit(connectTo(std::shared_ptr<Local::socket>(s, &s->socket), socket_),
                                      std::chrono::seconds(5));
  if (!reached) throw Error("Cannot reach the container engine: timed out.", 502);
  co_return s;
}

awaitable<std::shared_ptr<http::StreamConnection>> EngineLink::open(http::StreamRequest request) {
  http::StreamOptions options = engineOptions();  // named: GCC 12 mishandles temporaries in a co_await
  auto conn = co_await http::openStream(socket_, std::move(request), std::move(options));
  co_return conn;
}

awaitable<EngineReply> EngineLink::call(bhttp::verb method, std::string target,
                                        std::optional<std::string> body) {
  bhttp::request<bhttp::string_body> request{method, target, 11};
  request.set(bhttp::field::host, "localhost");
  if (body) {
    request.set(bhttp::field::content_type, "application/json");
    request.body() = std::move(*body);
  }
  request.prepare_payload();
  // A kept connection that the engine closed meanwhile fails before any reply: once more, fresh.
  for (bool retried = false;; retried = true) {
    Socket s = retried ? nullptr : takeIdle();
    const bool reused = s != nullptr;
    if (!reused) s = co_await connect();
    auto [writeError, written] =
        co_await bhttp::async_write(s->socket, request, asio::as_tuple(use_awaitable));
    boost::beast::flat_buffer& buffer = s->buffer;
    bhttp::response_parser<bhttp::string_body> parser;
    parser.header_limit(64 * 1024);
    parser.body_limit(http::kWholeReplyLimit);
    ErrorCode ec = writeError;
    if (!ec)
      std::tie(ec, written) =
          co_await bhttp::async_read(s->socket, buffer, parser, asio::as_tuple(use_awaitable));
    if (ec && reused && !parser.got_some()) continue;
    if (ec) throw Error("The container engine's reply broke off: " + ec.message(), 502);
    auto reply = parser.release();
    if (reply.keep_alive() && buffer.size() == 0) keep(std::move(s));
    co_return EngineReply{reply.result_int(), std::move(reply.body())};
  }
}

awaitable<std::optional<json::value>> EngineLink::inspect(std::string target) {
  EngineReply reply = co_await call(bhttp::verb::get, std::move(target));
  if (reply.status == 404) co_return std::nullopt;
  if (reply.status >= 300) throw Error("engine inspection failed", int(reply.status));
  boost::system::error_code ec;
  json::value value = json::parse(reply.body, ec);
  if (ec) throw Error("engine reply is not JSON", 502);
  co_return value;
}

}  // namespace qv::broker
