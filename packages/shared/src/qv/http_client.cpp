// Outgoing HTTP: one connection per call over TCP, TLS or a Unix socket, under one deadline.
#include "qv/http_client.hpp"

#include "qv/client_detail.hpp"
#include "qv/deadline.hpp"
#include "qv/error.hpp"
#include "qv/http_stream.hpp"

#include <boost/url/parse.hpp>

namespace qv::http {

namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using detail::Clock;

namespace detail {

namespace {
// Errors come back as the first tuple element instead of being thrown, so each step can choose its
// own message.
const auto kTuple = asio::as_tuple(use_awaitable);
}

Target parseUrl(std::string_view url, bool websocket) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) throw Error("Invalid URL: " + std::string(url));
  const auto& u = *parsed;
  const std::string scheme = u.scheme();
  Target t;
  if (scheme == (websocket ? "wss" : "https")) {
    t.tls = true;
  } else if (scheme != (websocket ? "ws" : "http")) {
    throw Error("Unsupported URL scheme: " + scheme);
  }
  t.host = u.host_address();
  if (t.host.empty()) throw Error("Invalid URL: " + std::string(url));
  t.port = u.has_port() ? std::string(u.port()) : (t.tls ? "443" : "80");
  t.hostHeader = u.encoded_host_and_port();
  t.target = u.encoded_target();
  if (t.target.empty()) t.target = "/";
  return t;
}

// Never returns normally: both paths throw. A stream time-out gets the same text as an expired
// lookup or an expired Unix socket call.
void fail(const boost::system::error_code& ec) {
  if (ec == beast::error::timeout) throw Error("The request timed out.");
  throw Error::fromSystem(ec);
}

// The deadline is an absolute time and stays set for all later operations on the stream. The
// expires_never branch matters after connectTcp, whose connect limit would otherwise go on to cut
// off a call that has no timeout.
void setDeadline(beast::tcp_stream& stream, std::optional<Clock::time_point> deadline) {
  if (deadline) {
    stream.expires_at(*deadline);
  } else {
    stream.expires_never();
  }
}

// Resolves and connects under one absolute deadline, so time spent on the lookup is no longer
// available for connecting. The lookup state is shared with the timer's handler because that
// handler can still be queued when this coroutine has ended.
awaitable<void> connectTcp(beast::tcp_stream& stream, const Target& target, Clock::time_point deadline) {
  struct Lookup {
    explicit Lookup(const asio::any_io_executor& ex) : resolver(ex) {}
    tcp::resolver resolver;
    bool expired = false;
  };
  auto ex = stream.get_executor();
  auto lookup = std::make_shared<Lookup>(ex);
  // The resolver has no deadline of its own; a timer cancels it. Both run on the call's strand.
  asio::steady_timer watchdog(ex, deadline);
  watchdog.async_wait([lookup](boost::system::error_code ec) {
    if (ec) return;
    lookup->expired = true;
    lookup->resolver.cancel();
  });
  auto [rec, results] = co_await lookup->resolver.async_resolve(target.host, target.port, kTuple);
  watchdog.cancel();
  // Tested before `rec`, because a lookup cancelled by the timer reports only an aborted
  // operation. The flag is what tells a time-out from other failures.
  if (lookup->expired) throw Error("The request timed out.");
  if (rec) fail(rec);
  stream.expires_at(deadline);
  auto [cec, endpoint] = co_await stream.async_connect(results, kTuple);
  if (cec) fail(cec);
}

// Needs a connected stream. The server name goes out in the first handshake message, so it has to
// be set before async_handshake.
awaitable<void> handshakeTls(beast::ssl_stream<beast::tcp_stream>& stream, const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  const bool literal = !ec;
  // Server names are only sent for names, never for address literals.
  if (!literal && !SSL_set_tlsext_host_name(stream.native_handle(), host.c_str())) {
    throw Error("Could not set the TLS server name for " + host + ".");
  }
  // Ties the certificate to the host asked for. The verify mode set in tls() checks the chain, but
  // by itself would accept a valid certificate issued for another host.
  stream.set_verify_callback(asio::ssl::host_name_verification(host));
  auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::client, kTuple);
  if (hec) fail(hec);
}

}  // namespace detail

namespace {

const auto kTuple = asio::as_tuple(use_awaitable);

// Takes the body out of `req` but leaves its method and limits for the caller. Caller headers are
// set after the defaults, so they replace Host and User-Agent, and a name given twice keeps its
// last value.
bhttp::request<bhttp::string_body> buildRequest(ClientRequest& req, std::string_view host,
                                                std::string_view target, std::string_view userAgent) {
  bhttp::request<bhttp::string_body> msg{req.method, target, 11};
  msg.set(bhttp::field::host, host);
  msg.set(bhttp::field::user_agent, userAgent);
  for (auto& [name, value] : req.headers) msg.set(name, value);
  msg.keep_alive(false);  // one connection per call
  msg.body() = std::move(req.body);
  // Writes the body's length. A POST, PUT or PATCH without a body still announces a length of 0,
  // while an empty GET carries no length field.
  if (!msg.body().empty() || req.method == bhttp::verb::post || req.method == bhttp::verb::put ||
      req.method == bhttp::verb::patch) {
    msg.prepare_payload();
  }
  return msg;
}

ClientResponse toResponse(bhttp::response<bhttp::string_body>&& res) {
  ClientResponse out;
  out.status = res.result_int();
  // Repeated fields such as Set-Cookie stay separate entries.
  for (const auto& field : res) out.headers.emplace_back(field.name_string(), field.value());
  out.body = std::move(res.body());
  return out;
}

// Sends one request and reads one whole reply over either stream type. The time limit is the one
// already set on the stream, so callers set it first.
template <class Stream>
awaitable<ClientResponse> exchange(Stream& stream, bhttp::request<bhttp::string_body>& msg,
                                   std::size_t bodyLimit) {
  auto [wec, written] = co_await bhttp::async_write(stream, msg, kTuple);
  // A server may answer early (413) and stop reading: its answer can still be read.
  const bool answeredEarly = wec == asio::error::broken_pipe || wec == asio::error::connection_reset;
  if (wec && !answeredEarly) detail::fail(wec);
  boost::beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.header_limit(64 * 1024);
  parser.body_limit(bodyLimit);
  // A HEAD reply may announce a length without sending a body; the parser would otherwise wait for
  // those bytes.
  if (msg.method() == bhttp::verb::head) parser.skip(true);
  auto [rec, read] = co_await bhttp::async_read(stream, buffer, parser, kTuple);
  if (rec == bhttp::error::body_limit) throw Error("The response is larger than the allowed size.");
  // When no early answer could be read after a broken write, the write error is reported, since it
  // came first.
  if (rec) detail::fail(answeredEarly ? wec : rec);
  co_return toResponse(parser.release());
}

// Fixed once at the start of the call, so the later steps share one time budget instead of each
// getting the full timeout.
std::optional<Clock::time_point> deadlineOf(const ClientRequest& req) {
  if (!req.timeout) return std::nullopt;
  return Clock::now() + *req.timeout;
}

awaitable<ClientResponse> unixExchange(const detail::ClientShared& impl, std::string socket,
                                       ClientRequest req) {
  std::string target = req.url;
  if (target.starts_with("http://")) target = detail::parseUrl(target, false).target;
  if (target.empty()) target = "/";
  StreamRequest streamed{
      .method = req.method, .target = std::move(target), .headers = std::move(req.headers)};
  if (!req.body.empty() || req.method == bhttp::verb::post || req.method == bhttp::verb::put ||
      req.method == bhttp::verb::patch) {
    streamed.body = std::move(req.body);
  }
  StreamOptions options{.peer = "the server",
                        .failureStatus = 400,
                        .connectTimeout = impl.options.connectTimeout,
                        .headerTimeout = std::nullopt,
                        .userAgent = impl.options.userAgent};
  auto conn = co_await openStream(socket, std::move(streamed), std::move(options));
  ClientResponse out;
  out.status = conn->status();
  out.headers = conn->headers();
  if (req.method != bhttp::verb::head) out.body = co_await conn->readAll(req.bodyLimit);
  co_return out;
}

// Unix sockets share the streamed connection; the call's limit spans connect to last byte.
awaitable<ClientResponse> viaUnixSocket(const detail::ClientShared& impl, std::string socket,
                                        ClientRequest req) {
  // Without a timeout, only the connect limit from the client options is passed on.
  if (!req.timeout) co_return co_await unixExchange(impl, std::move(socket), std::move(req));
  const auto limit = *req.timeout;
  co_return co_await withTimeout(unixExchange(impl, std::move(socket), std::move(req)), limit,
                                 "The request timed out.", 400);
}

// Chooses the transport, then runs connect, optional TLS and the exchange in that order.
awaitable<ClientResponse> perform(std::shared_ptr<detail::ClientShared> impl, ClientRequest req) {
  if (req.unixSocket) {
#ifdef _WIN32
    // Peers on Unix sockets live in the Linux edition only (Windows builds talk HTTP over TCP).
    throw Error("Cannot reach " + *req.unixSocket + ": HTTP over a Unix socket is available on Linux only",
                503);
#endif
    std::string socket = *req.unixSocket;
    co_return co_await viaUnixSocket(*impl, std::move(socket), std::move(req));
  }
  const auto deadline = deadlineOf(req);
  const auto target = detail::parseUrl(req.url, false);
  auto msg = buildRequest(req, target.hostHeader, target.target, impl->options.userAgent);
  boost::beast::tcp_stream stream(co_await asio::this_coro::executor);
  // The earlier limit wins while connecting. With a 2 s timeout and a 5 s connect limit,
  // connecting ends at 2 s; with a 30 s timeout it ends at 5 s, and setDeadline then opens the
  // rest of the 30 s.
  auto connectBy = Clock::now() + impl->options.connectTimeout;
  co_await detail::connectTcp(stream, target, deadline ? std::min(*deadline, connectBy) : connectBy);
  detail::setDeadline(stream, deadline);
  if (!target.tls) co_return co_await exchange(stream, msg, req.bodyLimit);
  boost::beast::ssl_stream<boost::beast::tcp_stream> tls(std::move(stream), impl->tls());
  co_await detail::handshakeTls(tls, target.host);
  co_return co_await exchange(tls, msg, req.bodyLimit);
}

}  // namespace

// Builds the TLS context on first use, so plain HTTP calls never load the trust store. Concurrent
// first calls wait for one another, and if setup throws, the next call tries again. The reference
// is valid as long as this object lives.
asio::ssl::context& detail::ClientShared::tls() const {
  std::call_once(tlsOnce_, [this] {
    tls_ = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    tls_->set_default_verify_paths();
    tls_->set_verify_mode(asio::ssl::verify_peer);
  });
  return *tls_;
}

HttpClient::HttpClient(ClientOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {}

HttpClient::~HttpClient() = default;

awaitable<ClientResponse> HttpClient::send(ClientRequest request) {
  // Each call gets a strand of its own: the stream's timers and the call's steps never overlap.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  // The spawned call holds its own share of impl_, so the options and the TLS context outlive the
  // client if it is destroyed meanwhile.
  co_return co_await asio::co_spawn(strand, perform(impl_, std::move(request)), use_awaitable);
}

awaitable<ClientResponse> HttpClient::get(std::string url, std::optional<std::chrono::milliseconds> timeout) {
  ClientRequest req;
  req.url = std::move(url);
  req.timeout = timeout;
  co_return co_await send(std::move(req));
}

// Returns the first match as a view into this response, so it must not outlive the response.
std::string_view ClientResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (boost::beast::iequals(key, name)) return value;
  }
  return {};
}

}  // namespace qv::http
