// Private to the HTTP and WebSocket clients: URL targets, connecting with deadlines, TLS.
#pragma once

#include "qv/http_client.hpp"

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>

#include <memory>
#include <mutex>
#include <string>

namespace qv::http::detail {

namespace beast = boost::beast;
using Clock = std::chrono::steady_clock;

struct Target {
  bool tls = false;
  std::string host;  // for resolving, SNI and certificate checks (no IPv6 brackets)
  std::string port;
  std::string hostHeader;  // host[:port] as written in the URL
  std::string target;      // path and query
};

// http(s) for requests, ws(s) for WebSockets; qv::Error on anything else.
Target parseUrl(std::string_view url, bool websocket);

// The readable failure for a transport error code: the time limit or the system's text.
[[noreturn]] void fail(const boost::system::error_code& ec);

// Resolves and connects, both bounded by `deadline`.
awaitable<void> connectTcp(beast::tcp_stream& stream, const Target& target, Clock::time_point deadline);

// TLS client handshake with SNI and host name verification.
awaitable<void> handshakeTls(beast::ssl_stream<beast::tcp_stream>& stream, const std::string& host);

void setDeadline(beast::tcp_stream& stream, std::optional<Clock::time_point> deadline);

// What every call of one client shares: its options and its TLS context, made on first use
// (loading the trust store costs start-up time and memory that plain HTTP never needs).
struct ClientShared {
  explicit ClientShared(ClientOptions o) : options(std::move(o)) {}
  boost::asio::ssl::context& tls() const;
  ClientOptions options;

 private:
  mutable std::once_flag tlsOnce_;
  mutable std::unique_ptr<boost::asio::ssl::context> tls_;
};

}  // namespace qv::http::detail

namespace qv::http {

struct HttpClient::Impl : detail::ClientShared {
  using ClientShared::ClientShared;
};

}  // namespace qv::http
