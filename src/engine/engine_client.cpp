#include "engine/engine_client.hpp"

#include "engine/engine_pool.hpp"

#include "qv/agent_protocol.hpp"
#include "qv/crypto.hpp"
#include "qv/error.hpp"
#include "qv/text.hpp"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>

namespace qv::engine {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace json = boost::json;

namespace {

using detail::Exchange;
using detail::Lease;
using detail::Outcome;
using detail::Payload;
namespace route = agent_contract::route;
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

bhttp::request<bhttp::string_body> apiRequest(Verb method, const std::string& path, std::uint16_t port,
                                              const std::string& credential, const Payload* payload) {
  auto req = requestHead(method, path, port);
  req.set(bhttp::field::authorization, "Bearer " + credential);
  if (payload) {
    req.set(bhttp::field::content_type, payload->contentType);
    req.body() = payload->body;
  }
  return req;
}

std::optional<Payload> jsonPayload(const std::optional<json::value>& body) {
  if (!body) return std::nullopt;
  return Payload{json::serialize(*body), "application/json"};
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

detail::Reply finish(detail::EnginePool& pool, Lease lease, Outcome& out) {
  if (out.reply.keepAlive) pool.giveBack(std::move(lease));
  return std::move(out.reply);
}

// Paths are filled outside coroutines: GCC 12 miscompiles a braced list inside one.
std::string projectPath(std::string_view route, const std::string& project) {
  return agent_contract::path(route, {project});
}

std::string streamUrl(std::uint16_t port, std::string_view scope, std::string_view token) {
  return "ws://127.0.0.1:" + std::to_string(port) + agent_contract::path(route::kStream, {scope}) +
         agent_contract::streamQuery(token);
}

std::string backupPath(std::string_view route, const std::string& project, const std::string& backupId) {
  return agent_contract::path(route, {project, backupId});
}

}  // namespace

std::string engineFailureMessage(const json::value& reply) {
  if (const auto error = agent_contract::errorOf(reply))
    return text::firstScalars(*error, kEngineMessageChars);
  return std::string(kOperationFailed);
}

EngineClient::EngineClient(std::shared_ptr<http::HttpClient> client, std::string credential,
                           std::uint16_t port)
    : client_(std::move(client)),
      credential_(std::move(credential)),
      port_(port),
      pool_(std::make_shared<detail::EnginePool>(port)) {}

awaitable<void> EngineClient::identityCheck() const {
  Proven proven = co_await provenConnection(*pool_, credential_);
  if (proven.keepAlive) pool_->giveBack(std::move(proven.lease));
}

// The call goes on the connection that has just given the proof, so the credential reaches the
// peer that proved it holds it. When that peer said it closes, or closed before reading the
// call, the call goes on a new connection, as it would without a pool.
awaitable<detail::Reply> EngineClient::send(Verb method, std::string path, const Payload* payload) const {
  Proven proven = co_await provenConnection(*pool_, credential_);
  if (proven.keepAlive && !detail::peerGone(*proven.lease.stream)) {
    proven.lease.stream->expires_after(kRequestLimit);
    Outcome out = co_await detail::exchange(*proven.lease.stream,
                                            apiRequest(method, path, port_, credential_, payload), {});
    if (out.result == Exchange::Replied) co_return finish(*pool_, std::move(proven.lease), out);
    if (out.result != Exchange::ClosedBeforeReply) throw Error(std::string(kRequestOffline));
  }
  std::optional<Lease> lease = co_await pool_->take(kRequestLimit, true);
  if (!lease) throw Error(std::string(kRequestOffline));
  Outcome out =
      co_await detail::exchange(*lease->stream, apiRequest(method, path, port_, credential_, payload), {});
  if (out.result != Exchange::Replied) throw Error(std::string(kRequestOffline));
  co_return finish(*pool_, std::move(*lease), out);
}

awaitable<json::value> EngineClient::request(Verb method, std::string path,
                                             std::optional<json::value> body) const {
  const std::optional<Payload> payload = jsonPayload(body);
  const detail::Reply reply = co_await send(method, std::move(path), payload ? &*payload : nullptr);
  co_return replyValue(reply);
}

awaitable<json::array> EngineClient::catalog() const {
  json::value list = co_await request(Verb::get, std::string(route::kCatalog));
  if (!list.is_array()) throw Error(std::string(kInvalidReply));
  co_return std::move(list.get_array());
}

awaitable<std::string> EngineClient::transport() const {
  const json::value reply = co_await request(Verb::get, std::string(route::kTransport));
  const auto transport = agent_contract::transportReplyOf(reply);
  co_return transport ? transport->mode : std::string("none");
}

awaitable<json::object> EngineClient::resolve(const agent_contract::ResolveRequest& request) const {
  std::optional<json::value> body(toJson(request));
  json::value resolved = co_await this->request(Verb::post, std::string(route::kResolve), std::move(body));
  if (!resolved.is_object()) throw Error(std::string(kInvalidReply));
  co_return std::move(resolved.get_object());
}

awaitable<void> EngineClient::createProject(json::value spec) const {
  std::optional<json::value> body(std::move(spec));
  co_await request(Verb::post, std::string(route::kProjects), std::move(body));
}

awaitable<void> EngineClient::gitDeploy(const std::string& project, json::value git) const {
  std::optional<json::value> body(std::move(git));
  co_await request(Verb::post, projectPath(route::kGitDeploy, project), std::move(body));
}

awaitable<void> EngineClient::deleteProject(const std::string& project) const {
  co_await request(Verb::delete_, projectPath(route::kProject, project));
}

awaitable<void> EngineClient::lifecycle(const std::string& project, std::string_view action) const {
  const std::string_view route = action == "start"  ? route::kStart
                                 : action == "stop" ? route::kStop
                                                    : route::kRestart;
  co_await request(Verb::post, projectPath(route, project));
}

awaitable<json::value> EngineClient::state(const std::string& project) const {
  co_return co_await request(Verb::get, projectPath(route::kState, project));
}

awaitable<json::value> EngineClient::usage(const std::string& project) const {
  co_return co_await request(Verb::get, projectPath(route::kUsage, project));
}

awaitable<json::value> EngineClient::listFiles(const std::string& project, std::string_view root,
                                               std::string_view path) const {
  co_return co_await request(Verb::get,
                             projectPath(route::kFileList, project) + agent_contract::fileQuery(root, path));
}

awaitable<json::value> EngineClient::readFile(const std::string& project, std::string_view root,
                                              std::string_view path) const {
  co_return co_await request(
      Verb::get, projectPath(route::kFileContent, project) + agent_contract::fileQuery(root, path));
}

awaitable<bool> EngineClient::writeFile(const std::string& project, std::string_view root,
                                        std::string_view path, std::string content) const {
  const Payload payload{std::move(content), "text/plain"};
  const detail::Reply reply = co_await send(
      Verb::post, projectPath(route::kFileContent, project) + agent_contract::fileQuery(root, path),
      &payload);
  co_return reply.status >= 200 && reply.status <= 299;
}

awaitable<void> EngineClient::fileAction(std::string_view route, const std::string& project,
                                         std::string_view root, std::string_view path) const {
  co_await request(Verb::post, projectPath(route, project) + agent_contract::fileQuery(root, path));
}

awaitable<std::optional<std::int64_t>> EngineClient::backup(
    const std::string& project, const agent_contract::BackupRequest& request) const {
  std::optional<json::value> body(toJson(request));
  const json::value reply =
      co_await this->request(Verb::post, projectPath(route::kBackups, project), std::move(body));
  const auto finished = agent_contract::backupReplyOf(reply);
  co_return finished ? std::optional<std::int64_t>(finished->sizeBytes) : std::nullopt;
}

awaitable<void> EngineClient::restoreBackup(const std::string& project, const std::string& backupId) const {
  co_await request(Verb::post, backupPath(route::kRestore, project, backupId));
}

awaitable<void> EngineClient::deleteBackup(const std::string& project, const std::string& backupId) const {
  co_await request(Verb::delete_, backupPath(route::kBackup, project, backupId));
}

std::string EngineClient::streamToken(std::string_view project, std::string_view user, std::string_view scope,
                                      std::int64_t issuedAt) const {
  return agent_contract::streamToken(credential_, project, user, scope, issuedAt);
}

awaitable<std::unique_ptr<http::WebSocketClient>> EngineClient::openStream(
    std::string_view scope, std::string_view token, std::size_t maxMessage,
    std::chrono::milliseconds limit) const {
  co_return co_await client_->connectWebSocket(streamUrl(port_, scope, token), {}, maxMessage, limit);
}

}  // namespace qv::engine
