// The one HTTP server of both executables: a route table with {param} segments, a gate that
// sees each request's head before its body is read, body limits, and WebSocket upgrade routes.
#pragma once

#include "qv/async.hpp"
#include "qv/byte_source.hpp"
#include "qv/server_stream.hpp"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::http {

namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace json = boost::json;
using tcp = asio::ip::tcp;

using Request = bhttp::request<bhttp::string_body>;
using RequestHead = bhttp::request_header<>;
using Response = bhttp::response<bhttp::string_body>;
using Verb = bhttp::verb;

// Thrown by handlers for refusals answered in plain text, outside the JSON error envelope
// (malformed or wrongly shaped JSON bodies).
struct PlainReject {
  int status;
  std::string text;
};

class Connection;

struct Context {
  const Request& request;
  std::vector<std::pair<std::string, std::string>> params;  // {name} captures, percent-decoded
  tcp::endpoint remote;
  Connection* connection = nullptr;  // set by the server; streaming bodies and replies go through it

  // The capture named `name`; empty when the route has none of that name.
  std::string_view param(std::string_view name) const;
  // The header's value, empty when absent.
  std::string_view header(std::string_view name) const;
  // The body parsed as JSON; PlainReject 400 when it is not JSON.
  json::value body() const;
  // The body as an object; PlainReject 400 when not JSON, 422 when not an object.
  json::object bodyObject() const;

  // Streaming routes only: the next piece of the request body, nullopt at its end. Throws
  // Error 413 past the route's limit and Error 400 when the body is cut short.
  awaitable<std::optional<std::string>> readBodyPiece();
  // Sends `head` with chunked encoding; the handler then writes pieces and ends the reply,
  // and the Response it returns is not sent.
  awaitable<void> beginReply(Response head);
  awaitable<void> writeReply(std::string_view bytes);
  awaitable<void> endReply();
  bool replyStarted() const;
};

// A streaming route's request body, handed on without holding it whole.
class RequestBody final : public ByteSource {
 public:
  explicit RequestBody(Context& ctx) : ctx_(ctx) {}
  awaitable<std::optional<std::string>> read() override { return ctx_.readBodyPiece(); }

 private:
  Context& ctx_;
};

Response jsonResponse(const json::value& value, unsigned status = 200);
Response textResponse(unsigned status, std::string body,
                      std::string_view contentType = "text/plain; charset=utf-8");
Response emptyResponse(unsigned status);

using Handler = std::function<awaitable<Response>(Context&)>;

class WebSocket {
 public:
  using Stream = beast::websocket::stream<ServerStream>;
  explicit WebSocket(Stream stream);
  // Next message; nullopt once the peer closed. `binary` tells the frame type.
  awaitable<std::optional<std::string>> read(bool* binary = nullptr);
  awaitable<void> writeText(std::string_view text);
  awaitable<void> writeBinary(std::string_view bytes);
  // Closes with `code` and `reason`; nothing happens when the socket is closed already.
  awaitable<void> close(std::uint16_t code = 1000, std::string_view reason = {});
  bool isOpen() const { return stream_.is_open(); }
  void setReadLimit(std::size_t bytes);
  Stream& stream() { return stream_; }

 private:
  Stream stream_;
  beast::flat_buffer buffer_;
  AsyncMutex writeLock_;  // one frame at a time even when several tasks write
};

using WsHandler = std::function<awaitable<void>(WebSocket&, Context&)>;

// How one server turns a failure into its {"error": text} reply: a qv::Error keeps its status
// (only a 4xx or 5xx one when `errorStatusChecked`), other exceptions answer `otherStatus` with
// their text, anything else `unknownStatus` with `unknownText`; `emptyText` stands in for an
// empty message.
struct ErrorRules {
  unsigned otherStatus = 400;
  unsigned unknownStatus = 500;
  bool errorStatusChecked = false;
  std::string_view unknownText = "Internal error.";
  std::string_view emptyText = {};
};

// The one error envelope of both servers; each passes its own rules.
Response errorEnvelope(std::exception_ptr failure, const ErrorRules& rules = {});

// `gate` runs on every request's head before routing and before the body is read; a response
// refuses the request. `decorate` runs on every response of a request that passed the gate.
// `onError` turns an exception escaping a handler into a response (default: {"error": text}
// with qv::Error's status, 400 for anything else).
// `refuse` formats the server's own refusals (413, a malformed body, PlainReject), plain text
// by default. `onComplete` sees every routed request once its reply is sent (101 for upgrades).
struct Middleware {
  std::function<std::optional<Response>(const RequestHead&)> gate;
  std::function<void(Response&)> decorate;
  std::function<Response(std::exception_ptr)> onError;
  std::function<Response(unsigned status, std::string text)> refuse;
  std::function<void(const RequestHead&, unsigned status, std::chrono::steady_clock::duration)> onComplete;
};

struct RouteOptions {
  std::optional<std::size_t> bodyLimit;  // in place of the server's
  bool streamBody = false;               // the handler reads the body with readBodyPiece
};

class Router {
 public:
  // Pattern segments are literal or "{name}", which matches one non-empty segment.
  void add(Verb method, std::string pattern, Handler handler, RouteOptions options = {});
  void addWebSocket(std::string pattern, WsHandler handler);

  struct Match {
    const Handler* handler = nullptr;
    const WsHandler* ws = nullptr;
    bool pathKnown = false;  // some route has this path (405 when the method differs)
    // `ws` is also set for a plain GET that only a WebSocket route fits; the server refuses it.
    std::vector<std::pair<std::string, std::string>> params;
    const RouteOptions* options = nullptr;
  };
  Match match(Verb method, std::string_view path, bool upgrade) const;

 private:
  struct Route {
    Verb method;
    std::vector<std::string> segments;
    Handler handler;
    WsHandler ws;
    RouteOptions options;
  };
  std::vector<Route> routes_;
};

// How long a server waits on a client: for a request's head (the idle wait of a kept-alive
// connection included), and for a buffered body as a whole or each piece of a streamed one.
// Past either the connection is closed; a handler reading a streamed body gets Error 408.
struct ReadDeadlines {
  std::chrono::milliseconds head;
  std::chrono::milliseconds body;
};

// The silence after which either end of the program's streams gives the other up.
inline constexpr std::chrono::seconds kWebSocketIdle{60};

struct ServerOptions {
  std::size_t bodyLimit = 1024 * 1024;  // larger bodies are refused with 413
  // None by default: the dashboard waits as long as its clients take.
  std::optional<ReadDeadlines> deadlines;
  // A WebSocket whose peer sends nothing for this long is closed; halfway through the silence
  // it is pinged, so a quiet peer that is there answers in time. nullopt: never.
  std::optional<std::chrono::milliseconds> webSocketIdle;
  Middleware middleware;
  // When set, every connection begins with a TLS handshake with the context it returns.
  std::function<std::shared_ptr<asio::ssl::context>()> tls;
};

class Server {
 public:
  Server(Router router, ServerOptions options);
  // Accepts connections until the acceptor fails or is closed, or stop() is called; one
  // coroutine per connection.
  awaitable<void> serve(tcp::acceptor acceptor);
  // Graceful stop: no new connections or requests, requests in hand finish, WebSockets get a
  // "going away" close; after `grace` whatever is still open is cut off.
  awaitable<void> stop(std::chrono::milliseconds grace);

 private:
  awaitable<void> session(tcp::socket socket);
  struct State;
  std::shared_ptr<State> state_;
};

// Serves on `acceptor` until SIGTERM or SIGINT arrives, then stops gracefully within `grace` and
// returns 0; returns 1 when the listener ended first.
awaitable<int> serveUntilSignalled(Server& server, tcp::acceptor acceptor,
                                   std::chrono::milliseconds grace = std::chrono::seconds(10));

// Percent-decodes a path segment; nullopt for a malformed escape.
std::optional<std::string> percentDecode(std::string_view text);

}  // namespace qv::http
