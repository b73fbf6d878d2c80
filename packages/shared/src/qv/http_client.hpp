// The one outgoing HTTP client: plain HTTP, HTTPS with the system trust store, HTTP over a
// Unix socket (the Docker engine), and WebSocket (ws, wss), each call with its own time limit.
#pragma once

#include "qv/async.hpp"

#include <boost/beast/http.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qv::http {

struct ClientOptions {
  std::chrono::milliseconds connectTimeout{5000};
  std::string userAgent = "Quorvelin-Local/0.1";
};

struct ClientRequest {
  boost::beast::http::verb method = boost::beast::http::verb::get;
  std::string url;  // http://host:port/path, https://..., or a bare target with unixSocket set
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<std::string> unixSocket;             // connect to this socket path instead
  std::optional<std::chrono::milliseconds> timeout;  // the whole call, connect to last byte
  std::size_t bodyLimit = 64 * 1024 * 1024;
};

struct ClientResponse {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string_view header(std::string_view name) const;  // case-insensitive; empty if absent
};

class WebSocketClient;

// Failures (resolve, connect, TLS, time limit, malformed reply) throw qv::Error with the
// transport's message; any HTTP status is a response, not an error.
class HttpClient {
 public:
  explicit HttpClient(ClientOptions options = {});
  ~HttpClient();
  awaitable<ClientResponse> send(ClientRequest request);
  awaitable<ClientResponse> get(std::string url, std::optional<std::chrono::milliseconds> timeout = {});
  // Opens ws:// or wss://; messages beyond maxMessage bytes fail the read.
  awaitable<std::unique_ptr<WebSocketClient>> connectWebSocket(
      std::string url, std::vector<std::pair<std::string, std::string>> headers = {},
      std::size_t maxMessage = 16 * 1024 * 1024, std::optional<std::chrono::milliseconds> timeout = {});

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

class WebSocketClient {
 public:
  virtual ~WebSocketClient() = default;
  // Next message; nullopt once the peer closed. `binary` tells the frame type.
  virtual awaitable<std::optional<std::string>> read(bool* binary = nullptr) = 0;
  virtual awaitable<void> writeText(std::string_view text) = 0;
  virtual awaitable<void> writeBinary(std::string_view bytes) = 0;
  virtual awaitable<void> close() = 0;
  // The code and reason of the peer's close frame once read has returned nullopt (0 if none).
  virtual std::pair<int, std::string> closeReason() const = 0;
  // Why read returned nullopt: empty for a close frame or the end of the stream, else the error.
  virtual std::string readFailure() const = 0;
  // Before the first read: a read fails once nothing (data, ping or pong) arrived for `limit`.
  virtual void setIdleLimit(std::chrono::milliseconds limit) = 0;
  // Before the first read: a pong from the peer ends the connection (pings are always answered).
  virtual void endOnPong() = 0;
  // Before the first read: a ping goes out after half of `limit` without anything from the peer,
  // and a read fails once the whole of it has passed so.
  virtual void keepAlive(std::chrono::milliseconds limit) = 0;
  // Shuts the connection down at once, from any thread; operations in flight end.
  virtual void abort() = 0;
};

}  // namespace qv::http
