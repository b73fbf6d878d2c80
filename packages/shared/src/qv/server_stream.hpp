// The byte stream under each connection of the HTTP server: plain TCP, or TLS over it when the
// server was given a certificate. Both look alike to HTTP and WebSocket code.
#pragma once

#include "qv/async.hpp"

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <chrono>
#include <memory>

namespace qv::http {

class ServerStream {
 public:
  using executor_type = boost::beast::tcp_stream::executor_type;
  using Tls = asio::ssl::stream<boost::beast::tcp_stream&>;

  explicit ServerStream(boost::beast::tcp_stream tcp)
      : tcp_(std::make_unique<boost::beast::tcp_stream>(std::move(tcp))) {}

  // The server side of a TLS handshake with `context`, within `limit`; false when it failed.
  awaitable<bool> handshake(std::shared_ptr<asio::ssl::context> context, std::chrono::seconds limit);
  bool tls() const { return tls_ != nullptr; }

  executor_type get_executor() { return tcp_->get_executor(); }
  boost::beast::tcp_stream& next_layer() { return *tcp_; }
  asio::ip::tcp::socket& socket() { return tcp_->socket(); }
  void cancel() { tcp_->cancel(); }
  void close() { tcp_->close(); }
  template <class Duration>
  void expires_after(Duration d) {
    tcp_->expires_after(d);
  }
  void expires_never() { tcp_->expires_never(); }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          if (tls_) {
            tls_->async_read_some(b, std::move(handler));
          } else {
            tcp_->async_read_some(b, std::move(handler));
          }
        },
        token, buffers);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          if (tls_) {
            tls_->async_write_some(b, std::move(handler));
          } else {
            tcp_->async_write_some(b, std::move(handler));
          }
        },
        token, buffers);
  }

  // The WebSocket close: TLS ends with its own shutdown, plain TCP with the socket's.
  template <class Handler>
  friend void async_teardown(boost::beast::role_type role, ServerStream& s, Handler&& handler) {
    using boost::beast::async_teardown;
    if (s.tls_) {
      async_teardown(role, *s.tls_, std::forward<Handler>(handler));
    } else {
      async_teardown(role, *s.tcp_, std::forward<Handler>(handler));
    }
  }
  friend void teardown(boost::beast::role_type role, ServerStream& s, boost::system::error_code& ec) {
    using boost::beast::teardown;
    if (s.tls_) {
      teardown(role, *s.tls_, ec);
    } else {
      teardown(role, *s.tcp_, ec);
    }
  }

 private:
  // On the heap, so that the TLS stream's reference to it survives moves of this object.
  std::unique_ptr<boost::beast::tcp_stream> tcp_;
  std::shared_ptr<asio::ssl::context> context_;
  std::unique_ptr<Tls> tls_;
};

// A server's certificate and key files, reread on request; a reread that fails keeps the
// previous ones. Connections keep the context they began with.
class TlsFiles {
 public:
  // Error when the files cannot be loaded.
  TlsFiles(std::string certFile, std::string keyFile);
  std::shared_ptr<asio::ssl::context> current() const;
  // Logs the outcome; false when the files were refused.
  bool reload();

 private:
  std::shared_ptr<asio::ssl::context> load() const;
  std::string certFile_, keyFile_;
  mutable std::mutex m_;
  std::shared_ptr<asio::ssl::context> context_;
};

}  // namespace qv::http
