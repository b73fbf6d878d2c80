#include "runtime/engine_client.hpp"

#include "runtime/engine_pool.hpp"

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

using detail::Exchange;
using detail::Lease;
using detail::Outcome;
constexpr std::uint64_t kProofLength = 64;
constexpr std::string_view kUserAgent = "Quorvelin-Local/0.1";

bhttp::request<bhttp::string_body> requestHead(Verb method, std::string target, std::uint16_t port) {
  bhttp::request<bhttp::string_body> req{method, target, 11};
  req.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port));
  req.set(bhttp::field::user_agent, kUserAgent);
  return req;
}

// The identity reply judged as a fresh connection's would be; throws the check's message.
void judgeProof(const Outcome& out, const std::string& expected) {
  if (out.result == Exchange::NoHeader || out.result == Exchange::ClosedBeforeReply)
    throw Error(std::string(kEngineOffline));
  if (out.reply.declaredLength != std::optional<std::uint64_t>(kProofLength))
    throw Error(std::string(kForeignService));
  if (out.result == Exchange::BodyFailed) {
    if (out.error == beast::error::timeout) throw Error("The request timed out.");
    throw Error::fromSystem(out.error);
  }
  if (!text::isValidUtf8(out.reply.body)) throw Error("stream did not contain valid UTF-8");
  if (!crypto::constantTimeEqual(out.reply.body, expected)) throw Error(std::string(kForeignService));
}

bhttp::request<bhttp::string_body> apiRequest(Verb method, std::string path, std::uint16_t port,
                                              const std::string& credential,
                                              const std::optional<json::value>& body) {
  auto req = requestHead(method, std::move(path), port);
  req.set(bhttp::field::authorization, "Bearer " + credential);
  if (body) {
    req.set(bhttp::field::content_type, "application/json");
    req.body() = json::serialize(*body);
  }
  return req;
}

json::value replyValue(const detail::Reply& reply) {
  // The agent's own refusal of a request it will not read, before any JSON.
  if (reply.status == 414 || reply.status == 431) throw Error(std::string(kRequestTooLong));
  boost::system::error_code ec;
  json::value value = json::parse(reply.body, ec);
  if (ec) throw Error(std::string(kInvalidReply));
  if (reply.status >= 200 && reply.status <= 299) return value;
  throw Error(engineFailureMessage(value));
}

struct Proven {
  Lease lease;
  bool keepAlive = false;
};

// A kept-alive connection that the peer closed while it sat idle fails before any answer: it is
// dropped and the proof asked again on the next one, then on a new connection.
awaitable<Proven> provenConnection(detail::EnginePool& pool, const std::string& credential) {
  for (;;) {
    std::optional<Lease> lease = co_await pool.take(kIdentityLimit);
    if (!lease) throw Error(std::string(kEngineOffline));
    const std::string nonce = crypto::randomToken();
    const std::string expected = agent_protocol::identityProof(credential, nonce);
    auto req = requestHead(Verb::get, "/local/identity/" + nonce, pool.port());
    const Outcome out = co_await detail::exchange(*lease->stream, std::move(req), kProofLength);
    if (out.result == Exchange::ClosedBeforeReply && lease->reused) continue;
    judgeProof(out, expected);
    co_return Proven{std::move(*lease), out.reply.keepAlive};
  }
}

json::value finish(detail::EnginePool& pool, Lease lease, const Outcome& out) {
  if (out.reply.keepAlive) pool.giveBack(std::move(lease));
  return replyValue(out.reply);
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
    : client_(std::move(client)),
      credential_(std::move(credential)),
      port_(port),
      pool_(std::make_shared<detail::EnginePool>(port)) {}

std::string EngineClient::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::string EngineClient::webSocketUrl(std::string_view path) const {
  return "ws://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

awaitable<void> EngineClient::identityCheck() const {
  Proven proven = co_await provenConnection(*pool_, credential_);
  if (proven.keepAlive) pool_->giveBack(std::move(proven.lease));
}

// The call goes on the connection that has just given the proof, so the credential reaches the
// peer that proved it holds it. When that peer said it closes, or closed before reading the
// call, the call goes on a new connection, as it would without a pool.
awaitable<json::value> EngineClient::request(Verb method, std::string path,
                                             std::optional<json::value> body) const {
  Proven proven = co_await provenConnection(*pool_, credential_);
  if (proven.keepAlive && !detail::peerGone(*proven.lease.stream)) {
    proven.lease.stream->expires_after(kRequestLimit);
    Outcome out = co_await detail::exchange(*proven.lease.stream,
                                            apiRequest(method, path, port_, credential_, body), {});
    if (out.result == Exchange::Replied) co_return finish(*pool_, std::move(proven.lease), out);
    if (out.result != Exchange::ClosedBeforeReply) throw Error(std::string(kRequestOffline));
  }
  std::optional<Lease> lease = co_await pool_->take(kRequestLimit, true);
  if (!lease) throw Error(std::string(kRequestOffline));
  Outcome out =
      co_await detail::exchange(*lease->stream, apiRequest(method, path, port_, credential_, body), {});
  if (out.result != Exchange::Replied) throw Error(std::string(kRequestOffline));
  co_return finish(*pool_, std::move(*lease), out);
}

}  // namespace qv::runtime
