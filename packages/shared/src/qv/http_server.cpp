// Connection handling of the HTTP server: one coroutine per connection, keep-alive, the gate
// before routing, body limits, handler errors, and the hand-over to WebSocket routes.
#include "qv/http_server.hpp"

#include "qv/error.hpp"
#include "qv/log.hpp"
#include "qv/task_group.hpp"

#include <algorithm>
#include <set>

namespace qv::http {

namespace websocket = beast::websocket;

namespace {

const auto kTuple = asio::as_tuple(use_awaitable);
constexpr std::size_t kBodyPiece = 256 * 1024;
constexpr std::string_view kBodyLate = "The request body did not arrive in time.";

}  // namespace

// What a streaming handler reaches of its connection: the unread body and the reply stream.
class Connection {
 public:
  Connection(ServerStream& stream, beast::flat_buffer& buffer, const Middleware& middleware)
      : stream_(stream), buffer_(buffer), middleware_(middleware) {}

  using BodyParser = bhttp::request_parser<bhttp::buffer_body>;
  std::unique_ptr<BodyParser> bodyParser;  // streaming routes only
  bool headOnly = false;                   // a HEAD request: the streamed reply sends its header only
  // Set before the header is written, so even a failed write counts as started and no second reply
  // is sent on top of it.
  bool replyStarted = false;
  bool replyEnded = false;
  unsigned replyStatus = 0;

  bool bodyFinished() const { return !bodyParser || bodyParser->is_done(); }
  std::optional<std::chrono::milliseconds> pieceDeadline;  // for each read of a streamed body
  // The client waits for "100 Continue" before its body; a streaming route sends it at its first
  // read, after the handler's own checks, so a refused request never draws the body.
  bool continuePending = false;

  // The parser is fed by hand from reads of a whole piece: Beast's read_some reads no more than
  // the buffer's spare capacity, which after a small header is a few hundred bytes, and a body
  // taken in such slivers costs a round of wake-ups per sliver all the way to its consumer.
  awaitable<std::optional<std::string>> readPiece() {
    if (!bodyParser) throw Error("This route does not stream its body.", 500);
    auto& parser = *bodyParser;
    if (continuePending) {
      continuePending = false;
      bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, parser.get().version()};
      auto [ec, n] = co_await bhttp::async_write(stream_, cont, kTuple);
      if (ec) throw Error("The request body was cut short.", 400);
    }
    std::string piece(kBodyPiece, '\0');
    auto& body = parser.get().body();
    body.data = piece.data();
    body.size = piece.size();
    const auto got = [&] { return piece.size() - body.size; };
    while (!parser.is_done()) {
      if (buffer_.size() > 0) {
        boost::system::error_code ec;
        const auto used = parser.put(buffer_.data(), ec);
        buffer_.consume(used);
        if (ec == bhttp::error::need_buffer) break;
        if (ec == bhttp::error::body_limit) throw Error("Request body too large.", 413);
        if (ec && ec != bhttp::error::need_more) throw Error("The request body was cut short.", 400);
        if (got() > 0) break;
        if (!ec && used > 0) continue;
      }
      if (pieceDeadline) stream_.expires_after(*pieceDeadline);
      auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(kBodyPiece), kTuple);
      stream_.expires_never();
      buffer_.commit(n);
      if (ec == beast::error::timeout) throw Error(std::string(kBodyLate), 408);
      if (ec) throw Error("The request body was cut short.", 400);
    }
    if (got() == 0) co_return std::nullopt;
    piece.resize(got());
    co_return piece;
  }

  // Sends status and headers of `head` and drops its body. The reply is chunked, since its length
  // is not known yet. The decorate hook runs here because a streamed reply does not pass through
  // `finish`.
  awaitable<void> begin(Response head, unsigned version) {
    if (replyStarted) throw Error("The reply has already started.", 500);
    replyStarted = true;
    replyStatus = head.result_int();
    if (middleware_.decorate) middleware_.decorate(head);
    bhttp::response<bhttp::empty_body> res{head.base()};
    res.version(version);
    res.chunked(true);
    bhttp::response_serializer<bhttp::empty_body> serializer{res};
    auto [ec, n] = co_await bhttp::async_write_header(stream_, serializer, kTuple);
    if (ec) throw Error::fromSystem(ec);
  }

  // Sends one non-empty piece as one chunk. `bytes` is only a view, so the caller keeps the data
  // alive until the write is done.
  awaitable<void> write(std::string_view bytes) {
    if (!replyStarted || replyEnded) throw Error("No reply stream is open.", 500);
    if (bytes.empty() || headOnly) co_return;  // an empty chunk would end the reply
    auto [ec, n] = co_await asio::async_write(stream_, bhttp::make_chunk(asio::buffer(bytes)), kTuple);
    if (ec) throw Error::fromSystem(ec);
  }

  // Sends the last chunk, which tells the client that the reply is complete. Calling it before
  // begin, or a second time, does nothing.
  awaitable<void> end() {
    if (!replyStarted || replyEnded) co_return;
    replyEnded = true;
    if (headOnly) co_return;
    auto [ec, n] = co_await asio::async_write(stream_, bhttp::make_chunk_last(), kTuple);
    if (ec) throw Error::fromSystem(ec);
  }

 private:
  ServerStream& stream_;
  beast::flat_buffer& buffer_;
  const Middleware& middleware_;
};

// Not a coroutine: without a connection it throws at the call itself, before anything is awaited.
// The three reply methods below do the same.
awaitable<std::optional<std::string>> Context::readBodyPiece() {
  if (!connection) throw Error("This route does not stream its body.", 500);
  return connection->readPiece();
}

awaitable<void> Context::beginReply(Response head) {
  if (!connection) throw Error("This route cannot stream its reply.", 500);
  return connection->begin(std::move(head), request.version());
}

awaitable<void> Context::writeReply(std::string_view bytes) {
  if (!connection) throw Error("This route cannot stream its reply.", 500);
  return connection->write(bytes);
}

awaitable<void> Context::endReply() {
  if (!connection) throw Error("This route cannot stream its reply.", 500);
  return connection->end();
}

// False also when there is no connection.
bool Context::replyStarted() const {
  return connection && connection->replyStarted;
}

// Turns an exception into a JSON reply by rethrowing it and sorting it by type; `failure` must not
// be null. Error comes before std::exception, its base, or its status would be lost. With
// errorStatusChecked set, an Error with status 503 keeps it, while one with 302 gets otherStatus.
Response errorEnvelope(std::exception_ptr failure, const ErrorRules& rules) {
  unsigned status = rules.unknownStatus;
  std::string message(rules.unknownText);
  try {
    std::rethrow_exception(failure);
  } catch (const Error& e) {
    const bool usable = !rules.errorStatusChecked || (e.status() >= 400 && e.status() <= 599);
    status = usable ? static_cast<unsigned>(e.status()) : rules.otherStatus;
    message = e.message();
  } catch (const std::exception& e) {
    status = rules.otherStatus;
    message = e.what();
  } catch (...) {  // NOLINT(bugprone-empty-catch)
    // anything else keeps the server's own status and empty text
  }
  if (message.empty() && !rules.emptyText.empty()) message = rules.emptyText;
  return jsonResponse(json::object{{"error", message}}, status);
}

namespace {

// What a graceful stop must reach: the listeners and every open connection. A connection's
// fields are touched only on its strand.
struct SessionEntry {
  asio::any_io_executor strand;
  ServerStream* stream = nullptr;  // plain HTTP; null once upgraded or ended
  // Weak, so that the entry does not keep a WebSocket alive after its handler has ended.
  std::weak_ptr<WebSocket> ws;
  bool busy = false;  // a request is being handled
};

struct Registry {
  std::mutex m;
  bool stopping = false;
  std::vector<std::pair<asio::any_io_executor, tcp::acceptor*>> acceptors;
  std::set<std::shared_ptr<SessionEntry>> sessions;
  TaskGroup connections;  // one member per enrolled session; a stop awaits their end

  bool isStopping() {
    std::lock_guard lock(m);
    return stopping;
  }
};

// Sessions hold this as const; `live` is a pointer, so they can still register themselves through
// it.
struct ServerState {
  Router router;
  ServerOptions options;
  std::shared_ptr<Registry> live = std::make_shared<Registry>();
};

constexpr std::uint32_t kHeaderLimit = 16 * 1024;
constexpr std::size_t kWebSocketReadLimit = 16 * 1024 * 1024;

using Parser = bhttp::request_parser<bhttp::string_body>;

// The most that is read and thrown away from a peer after the last reply on a connection.
constexpr std::size_t kDrainLimit = 8 * 1024 * 1024;

// What the session does after a request: read the next one, shut the connection down, or leave at
// once because the stream now belongs to a WebSocket.
enum class Next { keepAlive, close, upgraded };

awaitable<Next> send(ServerStream& stream, Response res, unsigned version, bool keepAlive,
                     bool headOnly = false) {
  res.version(version);
  res.keep_alive(keepAlive);
  res.prepare_payload();
  if (headOnly) {
    // The header as GET would send it, its length included.
    bhttp::response<bhttp::empty_body> bare{res.base()};
    auto [ec, n] = co_await bhttp::async_write(stream, bare, kTuple);
    co_return (!ec && keepAlive) ? Next::keepAlive : Next::close;
  }
  auto [ec, n] = co_await bhttp::async_write(stream, res, kTuple);
  co_return (!ec && keepAlive) ? Next::keepAlive : Next::close;
}

// Asks the onError hook first and falls back to the default envelope when there is none or when it
// throws itself.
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

Response refusal(const Middleware& middleware, unsigned status, std::string text) {
  if (middleware.refuse) return middleware.refuse(status, std::move(text));
  return textResponse(status, std::move(text));
}

// Runs the handler and turns what it throws into a reply. A PlainReject takes the refusal path and
// does not reach onError; other exceptions go to errorResponse.
awaitable<Response> invoke(const Middleware& middleware, const Handler& handler, Context& ctx) {
  std::exception_ptr failure;
  try {
    co_return co_await handler(ctx);
  } catch (const PlainReject& reject) {
    co_return refusal(middleware, static_cast<unsigned>(reject.status), reject.text);
  } catch (...) {
    failure = std::current_exception();
  }
  co_return errorResponse(middleware, failure);
}

// "/a?b=1" gives "/a"; without a '?' the whole target is returned. The result is a view into the
// argument.
std::string_view pathOf(std::string_view target) {
  return target.substr(0, target.find('?'));
}

awaitable<void> runWebSocket(const ServerState& state, ServerStream stream, Request request,
                             Router::Match match, tcp::endpoint remote, SessionEntry& entry) {
  auto shared = std::make_shared<WebSocket>(WebSocket::Stream(std::move(stream)));
  WebSocket& socket = *shared;
  entry.stream = nullptr;
  entry.ws = shared;
  auto& ws = socket.stream();
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = std::chrono::seconds(30);
  // A quiet peer (a terminal nobody types in, a log follower) stays as long as it answers pings.
  const auto& idle = state.options.webSocketIdle;
  timeouts.idle_timeout = idle ? std::chrono::steady_clock::duration(*idle) : websocket::stream_base::none();
  timeouts.keep_alive_pings = idle.has_value();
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
  const std::uint16_t code = state.live->isStopping() ? 1001 : 1000;  // 1001: going away
  co_await socket.close(code);
}

// Reads the body once the request is routed; a refusal here ends the connection because
// the unread body would be taken for the next request.
// Checks the announced length and answers an expected continue; a refusal ends the request.
awaitable<std::optional<Response>> prepareBody(const Middleware& middleware, ServerStream& stream,
                                               Parser& parser, std::size_t limit,
                                               bool answerContinue = true) {
  auto length = parser.content_length();
  if (length && *length > limit) co_return refusal(middleware, 413, "Request body too large.");
  if (parser.is_done()) co_return std::nullopt;
  if (answerContinue && beast::iequals(parser.get()[bhttp::field::expect], "100-continue")) {
    bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, parser.get().version()};
    auto [ec, n] = co_await bhttp::async_write(stream, cont, kTuple);
    if (ec) co_return emptyResponse(400);
  }
  co_return std::nullopt;
}

awaitable<std::optional<Response>> readBody(const ServerOptions& options, ServerStream& stream,
                                            beast::flat_buffer& buffer, Parser& parser, std::size_t limit) {
  const Middleware& middleware = options.middleware;
  if (auto refused = co_await prepareBody(middleware, stream, parser, limit)) co_return refused;
  if (parser.is_done()) co_return std::nullopt;
  parser.body_limit(limit);
  if (options.deadlines) stream.expires_after(options.deadlines->body);
  auto [ec, n] = co_await bhttp::async_read(stream, buffer, parser, kTuple);
  stream.expires_never();
  if (ec == beast::error::timeout) co_return refusal(middleware, 408, std::string(kBodyLate));
  if (ec == bhttp::error::body_limit) co_return refusal(middleware, 413, "Request body too large.");
  if (ec) co_return refusal(middleware, 400, "Malformed request body.");
  co_return std::nullopt;
}

awaitable<Next> handleRequest(const ServerState& state, ServerStream& stream, beast::flat_buffer& buffer,
                              Parser& parser, const tcp::endpoint& remote, SessionEntry& entry) {
  const auto& head = parser.get().base();
  const Middleware& middleware = state.options.middleware;
  const unsigned version = head.version();
  const bool idle = parser.is_done();  // nothing left to read for this request
  const bool headOnly = head.method() == bhttp::verb::head;
  if (middleware.gate) {
    if (auto refusal = middleware.gate(head)) {
      co_return co_await send(stream, std::move(*refusal), version, idle && parser.keep_alive(), headOnly);
    }
  }
  const auto started = std::chrono::steady_clock::now();
  // The parser gives its head away with the body, so the hook gets a copy.
  std::optional<RequestHead> seen;
  if (middleware.onComplete) seen.emplace(head);
  auto complete = [&](unsigned status) {
    if (seen) middleware.onComplete(*seen, status, std::chrono::steady_clock::now() - started);
  };
  auto finish = [&](Response res, bool keepAlive) {
    if (middleware.decorate) middleware.decorate(res);
    complete(res.result_int());
    return send(stream, std::move(res), version, keepAlive, headOnly);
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
  if (match.ws) {
    if (auto refused = co_await readBody(state.options, stream, buffer, parser, state.options.bodyLimit)) {
      co_return co_await finish(std::move(*refused), false);
    }
    complete(101);
    co_await runWebSocket(state, std::move(stream), parser.release(), std::move(match), remote, entry);
    co_return Next::upgraded;
  }
  const RouteOptions& options = *match.options;
  const std::size_t limit = options.bodyLimit.value_or(state.options.bodyLimit);
  Connection connection(stream, buffer, middleware);
  connection.headOnly = headOnly;
  if (state.options.deadlines) connection.pieceDeadline = state.options.deadlines->body;
  Request request;
  if (options.streamBody) {
    if (auto refused = co_await prepareBody(middleware, stream, parser, limit, false)) {
      co_return co_await finish(std::move(*refused), false);
    }
    connection.continuePending =
        !parser.is_done() && beast::iequals(parser.get()[bhttp::field::expect], "100-continue");
    connection.bodyParser = std::make_unique<Connection::BodyParser>(std::move(parser));
    connection.bodyParser->body_limit(limit);
    request = Request(RequestHead(connection.bodyParser->get().base()));
  } else {
    if (auto refused = co_await readBody(state.options, stream, buffer, parser, limit)) {
      co_return co_await finish(std::move(*refused), false);
    }
    request = parser.release();
  }
  Context ctx{request, std::move(match.params), remote, &connection};
  Response res = co_await invoke(middleware, *match.handler, ctx);
  // An unread body would be taken for the next request, so such a connection ends here.
  const bool keepAlive = request.keep_alive() && connection.bodyFinished();
  if (connection.replyStarted) {
    complete(connection.replyStatus);
    co_return (connection.replyEnded && keepAlive) ? Next::keepAlive : Next::close;
  }
  co_return co_await finish(std::move(res), keepAlive);
}

// Registers a connection for the length of its session; runs on the connection's strand.
class Enrolment {
 public:
  Enrolment(Registry& live, asio::any_io_executor strand, ServerStream& stream)
      : live_(live),
        entry_(std::make_shared<SessionEntry>(SessionEntry{std::move(strand), &stream, {}, false})),
        member_(live.connections.join()) {
    std::lock_guard lock(live_.m);
    live_.sessions.insert(entry_);
  }
  ~Enrolment() {
    entry_->stream = nullptr;
    std::lock_guard lock(live_.m);
    live_.sessions.erase(entry_);
  }
  SessionEntry& entry() { return *entry_; }

 private:
  Registry& live_;
  std::shared_ptr<SessionEntry> entry_;
  TaskGroup::Member member_;  // leaves after the entry is gone
};

awaitable<void> runSession(std::shared_ptr<const ServerState> state, tcp::socket socket) {
  boost::system::error_code ec;
  const tcp::endpoint remote = socket.remote_endpoint(ec);
  socket.set_option(tcp::no_delay(true), ec);
  ServerStream stream{beast::tcp_stream(std::move(socket))};
  if (state->options.tls) {
    const bool secured = co_await stream.handshake(state->options.tls(), std::chrono::seconds(30));
    if (!secured) co_return;
  }
  auto strand = co_await asio::this_coro::executor;
  Enrolment enrolment(*state->live, strand, stream);
  SessionEntry& entry = enrolment.entry();
  beast::flat_buffer buffer;  // reused for every request of the connection
  // A stopping server finishes the request in hand and takes no further one.
  while (!state->live->isStopping()) {
    Parser parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);  // the limit applies once the request is routed
    if (const auto& deadlines = state->options.deadlines) stream.expires_after(deadlines->head);
    auto [rec, n] = co_await bhttp::async_read_header(stream, buffer, parser, kTuple);
    stream.expires_never();
    if (rec) {
      const bool malformed = rec.category() == bhttp::make_error_code(bhttp::error::bad_version).category() &&
                             rec != bhttp::error::end_of_stream && rec != bhttp::error::partial_message;
      if (malformed) {
        unsigned status = rec == bhttp::error::header_limit ? 431 : 400;
        co_await send(stream, emptyResponse(status), 11, false);
      }
      break;
    }
    entry.busy = true;
    Next next = co_await handleRequest(*state, stream, buffer, parser, remote, entry);
    entry.busy = false;
    if (next == Next::upgraded) co_return;
    if (next == Next::close) break;
  }
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (state->live->isStopping()) co_return;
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

// Lets a connection end: an idle one at once, a WebSocket with a "going away" close; a busy
// one ends after its reply. With `force`, every socket is closed.
awaitable<void> nudge(std::shared_ptr<SessionEntry> entry, bool force) {
  // Runs on the connection's strand, so the state read here cannot change under it before it first
  // waits.
  if (auto ws = entry->ws.lock()) {
    if (force) {
      boost::system::error_code ignored;
      ws->stream().next_layer().socket().close(ignored);
    } else {
      co_await ws->close(1001, "server stopping");
    }
  } else if (entry->stream && (force || !entry->busy)) {
    // Ends the pending header read with an error that is not an HTTP one, so the session leaves
    // its loop without sending a reply.
    entry->stream->cancel();
    if (force) entry->stream->close();
  }
}

awaitable<void> acceptLoop(std::shared_ptr<const ServerState> state, tcp::acceptor acceptor) {
  const auto home = co_await asio::this_coro::executor;
  {
    std::lock_guard lock(state->live->m);
    if (state->live->stopping) co_return;
    state->live->acceptors.emplace_back(home, &acceptor);
  }
  struct Leave {
    Registry& live;
    tcp::acceptor* acceptor;
    ~Leave() {
      std::lock_guard lock(live.m);
      std::erase_if(live.acceptors, [this](const auto& a) { return a.second == acceptor; });
    }
  } leave{*state->live, &acceptor};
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
    asio::co_spawn(strand, runSession(state, tcp::socket(std::move(socket))),
                   log::TaskEnd{"http", "connection failed"});
  }
}

}  // namespace

struct Server::State : ServerState {};

Server::Server(Router router, ServerOptions options)
    : state_(std::make_shared<State>(State{{std::move(router), std::move(options)}})) {}

awaitable<void> Server::serve(tcp::acceptor acceptor) {
  // On a strand of its own, so that stop() can close the acceptor between two accepts.
  auto strand = asio::make_strand(acceptor.get_executor());
  // Returns when accepting has ended, not when the connections have; stop waits for those.
  co_await asio::co_spawn(strand, acceptLoop(state_, std::move(acceptor)), use_awaitable);
}

awaitable<void> Server::stop(std::chrono::milliseconds grace) {
  auto live = state_->live;
  const auto poke = [&live](bool force) {
    std::lock_guard lock(live->m);
    live->stopping = true;
    for (auto& [ex, acceptor] : live->acceptors) {
      // Runs on the accept loop's strand; the loop may have ended meanwhile.
      asio::post(ex, [live, acceptor] {
        std::lock_guard again(live->m);
        const bool listed =
            std::ranges::any_of(live->acceptors, [&](const auto& a) { return a.second == acceptor; });
        boost::system::error_code ignored;
        if (listed) acceptor->close(ignored);
      });
    }
    for (const auto& entry : live->sessions)
      asio::co_spawn(entry->strand, nudge(entry, force), asio::detached);
  };
  poke(false);
  const bool finished = co_await live->connections.emptyWithin(grace);
  if (finished) co_return;
  log::line("http", std::to_string(live->connections.running()) +
                        " connections still open at shutdown; closing them");
  poke(true);
  co_await live->connections.emptyWithin(2s);
}

// Serves one connection that was accepted elsewhere. It runs on the caller's executor, which must
// be a strand or a one-thread context, because stop reaches the session's fields through that same
// executor.
awaitable<void> Server::session(tcp::socket socket) {
  return runSession(state_, std::move(socket));
}

}  // namespace qv::http
