// Connection handling of the HTTP server: one coroutine per connection, keep-alive, the gate
// before routing, body limits, handler errors, and the hand-over to WebSocket routes.
#include "qv/http_server.hpp"

#include "qv/error.hpp"
#include "qv/log.hpp"

namespace qv::http {

namespace websocket = beast::websocket;

namespace {

struct ServerState {
  Router router;
  ServerOptions options;
};

constexpr std::uint32_t kHeaderLimit = 16 * 1024;
constexpr std::size_t kWebSocketReadLimit = 16 * 1024 * 1024;

using Parser = bhttp::request_parser<bhttp::string_body>;

constexpr std::size_t kDrainLimit = 8 * 1024 * 1024;

enum class Next { keepAlive, close, upgraded };

const auto kTuple = asio::as_tuple(use_awaitable);

awaitable<Next> send(beast::tcp_stream& stream, Response res, unsigned version, bool keepAlive) {
  res.version(version);
  res.keep_alive(keepAlive);
  res.prepare_payload();
  auto [ec, n] = co_await bhttp::async_write(stream, res, kTuple);
  co_return (!ec && keepAlive) ? Next::keepAlive : Next::close;
}

Response errorEnvelope(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const Error& e) {
    return jsonResponse(json::object{{"error", e.message()}}, static_cast<unsigned>(e.status()));
  } catch (const std::exception& e) {
    return jsonResponse(json::object{{"error", e.what()}}, 400);
  } catch (...) {
    return jsonResponse(json::object{{"error", "Internal error."}}, 500);
  }
}

Response errorResponse(const Middleware& middleware, std::exception_ptr failure) {
  if (middleware.onError) {
    try {
      return middleware.onError(failure);
    } catch (...) {
      log::line("http", "error handler failed; answering with the default envelope");
    }
  }
  return errorEnvelope(failure);
}

awaitable<Response> invoke(const Middleware& middleware, const Handler& handler, Context& ctx) {
  std::exception_ptr failure;
  try {
    co_return co_await handler(ctx);
  } catch (const PlainReject& reject) {
    co_return textResponse(static_cast<unsigned>(reject.status), reject.text);
  } catch (...) {
    failure = std::current_exception();
  }
  co_return errorResponse(middleware, failure);
}

std::string_view pathOf(std::string_view target) {
  return target.substr(0, target.find('?'));
}

awaitable<void> runWebSocket(const ServerState& state, beast::tcp_stream stream, Request request,
                             Router::Match match, tcp::endpoint remote) {
  WebSocket socket(WebSocket::Stream(std::move(stream)));
  auto& ws = socket.stream();
  websocket::stream_base::timeout timeouts{};
  // Only the handshake is timed: idle connections (a quiet terminal, a log follower) stay open.
  timeouts.handshake_timeout = std::chrono::seconds(30);
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws.set_option(timeouts);
  if (const auto& decorate = state.options.middleware.decorate) {
    ws.set_option(
        websocket::stream_base::decorator([&decorate](websocket::response_type& res) { decorate(res); }));
  }
  ws.read_message_max(kWebSocketReadLimit);
  auto [ec] = co_await ws.async_accept(request, kTuple);
  if (ec) co_return;
  Context ctx{request, std::move(match.params), remote};
  try {
    co_await (*match.ws)(socket, ctx);
  } catch (const std::exception& e) {
    log::line("http", std::string("WebSocket handler for ") + std::string(pathOf(request.target())) +
                          " failed: " + e.what());
  } catch (...) {
    log::line("http", "WebSocket handler for " + std::string(pathOf(request.target())) + " failed");
  }
  co_await socket.close();
}

// Reads the body once the request is routed; a refusal here ends the connection because
// the unread body would be taken for the next request.
awaitable<std::optional<Response>> readBody(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                            Parser& parser, std::size_t limit) {
  auto length = parser.content_length();
  if (length && *length > limit) co_return textResponse(413, "Request body too large.");
  if (parser.is_done()) co_return std::nullopt;
  if (beast::iequals(parser.get()[bhttp::field::expect], "100-continue")) {
    bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, parser.get().version()};
    auto [ec, n] = co_await bhttp::async_write(stream, cont, kTuple);
    if (ec) co_return emptyResponse(400);
  }
  parser.body_limit(limit);
  auto [ec, n] = co_await bhttp::async_read(stream, buffer, parser, kTuple);
  if (ec == bhttp::error::body_limit) co_return textResponse(413, "Request body too large.");
  if (ec) co_return textResponse(400, "Malformed request body.");
  co_return std::nullopt;
}

awaitable<Next> handleRequest(const ServerState& state, beast::tcp_stream& stream, beast::flat_buffer& buffer,
                              Parser& parser, const tcp::endpoint& remote) {
  const auto& head = parser.get().base();
  const Middleware& middleware = state.options.middleware;
  const unsigned version = head.version();
  const bool idle = parser.is_done();  // nothing left to read for this request
  if (middleware.gate) {
    if (auto refusal = middleware.gate(head)) {
      co_return co_await send(stream, std::move(*refusal), version, idle && parser.keep_alive());
    }
  }
  auto finish = [&](Response res, bool keepAlive) {
    if (middleware.decorate) middleware.decorate(res);
    return send(stream, std::move(res), version, keepAlive);
  };
  const bool upgrade = websocket::is_upgrade(parser.get());
  auto match = state.router.match(head.method(), pathOf(head.target()), upgrade);
  if (!match.handler && !match.ws) {
    co_return co_await finish(emptyResponse(match.pathKnown ? 405 : 404), idle && parser.keep_alive());
  }
  if (match.ws && !upgrade) {
    co_return co_await finish(textResponse(426, "This endpoint expects a WebSocket upgrade."),
                              idle && parser.keep_alive());
  }
  if (auto refusal = co_await readBody(stream, buffer, parser, state.options.bodyLimit)) {
    co_return co_await finish(std::move(*refusal), false);
  }
  Request request = parser.release();
  if (match.ws) {
    co_await runWebSocket(state, std::move(stream), std::move(request), std::move(match), remote);
    co_return Next::upgraded;
  }
  Context ctx{request, std::move(match.params), remote};
  Response res = co_await invoke(middleware, *match.handler, ctx);
  co_return co_await finish(std::move(res), request.keep_alive());
}

awaitable<void> runSession(std::shared_ptr<const ServerState> state, tcp::socket socket) {
  boost::system::error_code ec;
  const tcp::endpoint remote = socket.remote_endpoint(ec);
  socket.set_option(tcp::no_delay(true), ec);
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;  // reused for every request of the connection
  for (;;) {
    Parser parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);  // the limit applies once the request is routed
    auto [rec, n] = co_await bhttp::async_read_header(stream, buffer, parser, kTuple);
    if (rec) {
      const bool malformed = rec.category() == bhttp::make_error_code(bhttp::error::bad_version).category() &&
                             rec != bhttp::error::end_of_stream && rec != bhttp::error::partial_message;
      if (malformed) {
        unsigned status = rec == bhttp::error::header_limit ? 431 : 400;
        co_await send(stream, emptyResponse(status), 11, false);
      }
      break;
    }
    Next next = co_await handleRequest(*state, stream, buffer, parser, remote);
    if (next == Next::upgraded) co_return;
    if (next == Next::close) break;
  }
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  // Take in what the peer still sends (an unread body) for a moment: closing with unread data
  // resets the connection, and the peer could lose our answer.
  stream.expires_after(std::chrono::seconds(2));
  std::array<char, 16 * 1024> drain;
  for (std::size_t total = 0; total < kDrainLimit;) {
    auto [dec, got] = co_await stream.async_read_some(asio::buffer(drain), kTuple);
    if (dec) break;
    total += got;
  }
}

awaitable<void> acceptLoop(std::shared_ptr<const ServerState> state, tcp::acceptor acceptor) {
  for (;;) {
    // A strand per connection: a WebSocket handler's reader and writer tasks share the stream.
    auto strand = asio::make_strand(acceptor.get_executor());
    auto [ec, socket] = co_await acceptor.async_accept(strand, kTuple);
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (ec) {
      log::line("http", "accept failed: " + ec.message());
      // Out of descriptors: give closing connections a moment instead of spinning.
      if (ec == asio::error::no_descriptors || ec.value() == ENFILE) co_await sleepFor(100ms);
      continue;
    }
    asio::co_spawn(strand, runSession(state, tcp::socket(std::move(socket))), [](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        log::line("http", std::string("connection failed: ") + ex.what());
      } catch (...) {
        log::line("http", "connection failed");
      }
    });
  }
}

}  // namespace

struct Server::State : ServerState {};

Server::Server(Router router, ServerOptions options)
    : state_(std::make_shared<State>(State{{std::move(router), std::move(options)}})) {}

awaitable<void> Server::serve(tcp::acceptor acceptor) {
  return acceptLoop(state_, std::move(acceptor));
}

awaitable<void> Server::session(tcp::socket socket) {
  return runSession(state_, std::move(socket));
}

}  // namespace qv::http
