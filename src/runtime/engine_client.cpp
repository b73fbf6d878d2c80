/*
 * Talks to the agent on the loopback port in two steps: a proof of identity over a connection of
 * its own, then the real call through the shared HTTP client. The check sends a random nonce and
 * compares the answer with a value computed from the credential. A call goes out only after that
 * comparison succeeds, and its outcome is a JSON value or an Error.
 */
#include "runtime/engine_client.hpp"

#include "qv/agent_protocol.hpp"
#include "qv/crypto.hpp"
#include "qv/error.hpp"
#include "qv/text.hpp"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>

namespace qv::runtime {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace json = boost::json;

namespace {

// Errors come back as values rather than exceptions, so each stage of the exchange can choose its
// own message.
const auto kTuple = asio::as_tuple(use_awaitable);

// The identity exchange reads the header on its own: the declared length decides before any
// body is read, and only a failure before the header counts as "offline".
awaitable<std::string> fetchProof(std::uint16_t port, std::string target, std::string userAgent) {
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  stream.expires_after(kIdentityLimit);  // the whole exchange
  const asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  auto [cec] = co_await stream.async_connect(endpoint, kTuple);
  if (cec) throw Error(std::string(kEngineOffline));

  bhttp::request<bhttp::empty_body> req{bhttp::verb::get, target, 11};
  req.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port));
  req.set(bhttp::field::user_agent, userAgent);
  req.keep_alive(false);
  auto [wec, written] = co_await bhttp::async_write(stream, req, kTuple);
  if (wec) throw Error(std::string(kEngineOffline));

  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  auto [hec, headerBytes] = co_await bhttp::async_read_header(stream, buffer, parser, kTuple);
  if (hec) throw Error(std::string(kEngineOffline));
  // A reply without a declared length, such as a chunked one, has no value here and is refused
  // too.
  if (parser.content_length() != std::optional<std::uint64_t>(64)) throw Error(std::string(kForeignService));

  // Continues with the same buffer and parser, since the header read may already have taken in
  // part of the body.
  auto [bec, bodyBytes] = co_await bhttp::async_read(stream, buffer, parser, kTuple);
  if (bec == beast::error::timeout) throw Error("The request timed out.");
  if (bec) throw Error::fromSystem(bec);
  std::string body = std::move(parser.get().body());
  if (!text::isValidUtf8(body)) throw Error("stream did not contain valid UTF-8");
  co_return body;
}

// The result carries the credential, so it must be sent only after identityCheck. Without a body
// no Content-Type is set.
http::ClientRequest apiRequest(Verb method, std::string url, const std::string& credential,
                               const std::optional<json::value>& body) {
  http::ClientRequest req;
  req.method = method;
  req.url = std::move(url);
  req.headers.emplace_back("Authorization", "Bearer " + credential);
  if (body) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = json::serialize(*body);
  }
  req.timeout = kRequestLimit;
  return req;
}

}  // namespace

// The cut counts scalar values, not bytes, so it cannot split a multi-byte character. A reply that
// is no object, or whose error is not a string, gives the generic message.
std::string engineFailureMessage(const json::value& reply) {
  if (const auto* object = reply.if_object()) {
    if (const auto* error = object->if_contains("error"); error && error->is_string()) {
      return text::firstScalars(error->get_string(), kEngineMessageChars);
    }
  }
  return std::string(kOperationFailed);
}

EngineClient::EngineClient(std::shared_ptr<http::HttpClient> client, std::string credential,
                           std::uint16_t port)
    : client_(std::move(client)), credential_(std::move(credential)), port_(port) {}

std::string EngineClient::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::string EngineClient::webSocketUrl(std::string_view path) const {
  return "ws://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

// The nonce is new for each check, so a proof given for an earlier one does not match.
awaitable<void> EngineClient::identityCheck() const {
  const std::string nonce = crypto::randomToken();
  const std::string expected = agent_protocol::identityProof(credential_, nonce);
  const std::string proof = co_await fetchProof(port_, "/local/identity/" + nonce, "Quorvelin-Local/0.1");
  if (!crypto::constantTimeEqual(proof, expected)) throw Error(std::string(kForeignService));
}

awaitable<json::value> EngineClient::request(Verb method, std::string path,
                                             std::optional<json::value> body) const {
  // Repeated for every request, because another service may have taken the port since the last
  // one. Its errors reach the caller unchanged, outside the try block below.
  co_await identityCheck();
  auto req = apiRequest(method, url(path), credential_, body);
  http::ClientResponse reply;
  try {
    reply = co_await client_->send(std::move(req));
  } catch (const Error&) {
    throw Error(std::string(kRequestOffline));
  }
  boost::system::error_code ec;
  // Parsing comes before the status test, so a status 500 with an HTML page reports an invalid
  // reply, not a failed operation.
  json::value value = json::parse(reply.body, ec);
  if (ec) throw Error(std::string(kInvalidReply));
  if (reply.status >= 200 && reply.status <= 299) co_return value;
  throw Error(engineFailureMessage(value));
}

}  // namespace qv::runtime
