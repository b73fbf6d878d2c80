/*
 * Takes a request from its head to its reply. The server's gate decides from the head whether the
 * credential is needed and matches; runHandler then parses JSON, waits for the operation's turn
 * and calls the route's handler. Handlers fail by throwing, and errorReply turns that into a JSON
 * error and a log line. The Api object owns the router and the operation locks, and because
 * handlers hold a pointer to those locks, it must stay in place and outlive the server it creates.
 */
#include "api/pipeline.hpp"

#include "model/spec.hpp"
#include "qv/agent_protocol.hpp"
#include "qv/crypto.hpp"
#include "qv/error.hpp"
#include "qv/log_output.hpp"

#include <boost/url/parse.hpp>

#include <cctype>
#include <filesystem>

namespace qv::agent {

namespace {

// Parameters and the spaces before them are dropped, so "application/json; charset=utf-8" matches.
// Suffix types such as "application/problem+json" match too, but a bare "+json" does not.
bool isJsonType(std::string_view contentType) {
  auto type = contentType.substr(0, contentType.find(';'));
  while (!type.empty() && type.back() == ' ') type.remove_suffix(1);
  return boost::beast::iequals(type, "application/json") ||
         (type.size() > 5 && boost::beast::iequals(type.substr(type.size() - 5), "+json"));
}

std::string_view pathOf(std::string_view target) {
  return target.substr(0, target.find('?'));
}

// Parsing comes before locking, so a malformed body is refused without waiting in a queue, and a
// key can be taken from the parsed body.
awaitable<Response> runHandler(AgentHandler handler, OperationLocks* locks, Context& ctx) {
  AgentRequest req{ctx, nullptr};
  if (!ctx.request.body().empty() && isJsonType(ctx.header("content-type"))) {
    boost::system::error_code ec;
    req.body = json::parse(ctx.request.body(), ec);
    if (ec) throw Error("invalid JSON body: " + ec.message(), 400);
  }
  // Declared outside the if so that it lives as long as the handler runs; inside, the lock would
  // be released before the handler started.
  OperationLocks::Guard guard;
  if (auto key = operationKey(ctx.request.method(), ctx.request.target(), ctx, req.body)) {
    guard = co_await locks->acquireOperation(std::move(*key));
  }
  co_return co_await handler(req);  // the guard releases as the handler returns or throws
}

}  // namespace

// Gives the first parameter of that name, percent-decoded. A target that cannot be parsed looks
// the same as a missing parameter, while "?name=" gives an empty string.
std::optional<std::string> AgentRequest::query(std::string_view name) const {
  auto target = ctx.request.target();
  auto parsed = boost::urls::parse_origin_form(std::string_view(target.data(), target.size()));
  if (!parsed) return std::nullopt;
  auto params = parsed->params();
  auto it = params.find(name);
  if (it == params.end()) return std::nullopt;
  return std::string((*it).value);
}

const json::object& AgentRequest::object() const {
  if (!body.is_object()) throw Error("invalid body: expected a JSON object", 400);
  return body.as_object();
}

std::string AgentRequest::projectId() const {
  std::string id(param("id"));
  checkProjectId(id);
  return id;
}

Response okReply() {
  return http::jsonResponse(json::object{{"ok", true}});
}

// The target is compared with its query still attached, so /health passes but /health?x=1 needs
// the credential. The identity path passes in the local edition alone, for GET, with exactly 64
// lower-case hex digits after the prefix.
bool exemptFromAuth(Verb method, std::string_view target, bool localEdition) {
  constexpr std::string_view identity = "/local/identity/";
  if (localEdition && method == Verb::get && target.starts_with(identity) &&
      agent_protocol::isLowerHex64(target.substr(identity.size()))) {
    return true;
  }
  return target == "/health" || target.starts_with("/ws/");
}

// Chooses the queue a request waits in. Reading methods get none. An id in the path wins over one
// in the body, and both give the same key: a path id of abc and a body {"id":"abc"} both wait in
// "project:abc".
std::optional<std::string> operationKey(Verb method, std::string_view target, const Context& ctx,
                                        const json::value& body) {
  if (method == Verb::get || method == Verb::head || method == Verb::options) return std::nullopt;
  for (const auto& [name, value] : ctx.params) {
    if (name == "id") return "project:" + value;
  }
  if (const auto* object = body.if_object()) {
    if (const auto* id = object->if_contains("id"); id && id->is_string()) {
      return "project:" + std::string(id->as_string());
    }
  }
  // Firewall changes concern the whole host, so they share one key, which cannot clash with the
  // "project:" keys.
  if (target == "/firewall/sync") return std::string("firewall");
  return std::nullopt;
}

// A file system failure names the host's paths; the reply keeps only the reason, the log the rest.
std::exception_ptr hostPathsLogged(std::exception_ptr failure) {
  // Rethrowing is the way to learn the type behind an exception_ptr. Other failures come back
  // unchanged.
  try {
    std::rethrow_exception(failure);
  } catch (const std::filesystem::filesystem_error& e) {
    logJson({{"level", "error"}, {"error", e.what()}});
    std::string reason = e.code().message();
    // The cast to unsigned char is needed because toupper is undefined for negative values.
    if (!reason.empty()) reason[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(reason[0])));
    // A missing file thus reads "No such file or directory." with 404; other reasons, such as a
    // denied permission, answer 500.
    return std::make_exception_ptr(
        Error(reason + ".", e.code() == std::errc::no_such_file_or_directory ? 404 : 500));
  } catch (...) {
    return failure;
  }
}

Response errorReply(std::exception_ptr failure) {
  // Statuses outside 4xx and 5xx, and failures that are no Error, answer 500.
  static constexpr http::ErrorRules kRules{.otherStatus = 500,
                                           .unknownStatus = 500,
                                           .errorStatusChecked = true,
                                           .unknownText = "internal error",
                                           .emptyText = "internal error"};
  Response reply = http::errorEnvelope(hostPathsLogged(failure), kRules);
  // The text is read back from the finished reply, so the log records exactly what the caller was
  // told.
  json::value body = json::parse(reply.body());
  logJson({{"level", "error"}, {"status", reply.result_int()}, {"error", body.as_object().at("error")}});
  return reply;
}

void logJson(const json::object& fields) {
  log::fields(fields);
}

Api::Api(std::string credential, bool localEdition)
    : credential_(std::move(credential)), localEdition_(localEdition) {}

void Api::route(Verb method, std::string pattern, AgentHandler handler, http::RouteOptions options) {
  OperationLocks* locks = &locks_;
  router_.add(
      method, std::move(pattern),
      [handler = std::move(handler), locks](Context& ctx) { return runHandler(handler, locks, ctx); },
      std::move(options));
}

// WebSocket handlers go straight to the router: they get no parsed body and take no operation
// lock.
void Api::stream(std::string pattern, http::WsHandler handler) {
  router_.addWebSocket(std::move(pattern), std::move(handler));
}

http::Server Api::server() {
  http::ServerOptions options;
  options.bodyLimit = kDefaultBodyLimit;
  options.deadlines = kReadDeadlines;
  options.webSocketIdle = http::kWebSocketIdle;
  // The gate captures this string by value, so it does not depend on this call's locals.
  const std::string expected = "Bearer " + credential_;
  const bool local = localEdition_;
  options.middleware.gate = [expected, local](const http::RequestHead& head) -> std::optional<Response> {
    const auto target = head.target();
    if (exemptFromAuth(head.method(), std::string_view(target.data(), target.size()), local))
      return std::nullopt;
    auto it = head.find(http::bhttp::field::authorization);
    // The comparison takes the same time wherever the strings differ, so timing does not show how
    // much of a guess was right.
    if (it != head.end() &&
        crypto::constantTimeEqual(std::string_view(it->value().data(), it->value().size()), expected)) {
      return std::nullopt;
    }
    return http::jsonResponse(json::object{{"error", "unauthorized"}}, 401);
  };
  options.middleware.onError = errorReply;
  // Refusals by the server itself take the same {"error": ...} form as the handlers' failures.
  options.middleware.refuse = [](unsigned status, std::string text) {
    return http::jsonResponse(json::object{{"error", std::move(text)}}, status);
  };
  options.middleware.onComplete = [](const http::RequestHead& head, unsigned status, auto elapsed) {
    // The path only: stream tokens travel in the query.
    const auto target = head.target();
    logJson({{"method", std::string(head.method_string())},
             {"path", std::string(pathOf(std::string_view(target.data(), target.size())))},
             {"status", status},
             {"us", std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count()}});
  };
  return http::Server(router_, std::move(options));
}

}  // namespace qv::agent
