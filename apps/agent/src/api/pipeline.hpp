// The agent's request pipeline around every route: the bearer check and its exemptions, the
// per-project operation lock, body parsing by content type, the {"error": ...} replies and
// JSON request logs on standard output.
#pragma once

#include "api/operation_locks.hpp"
#include "qv/http_server.hpp"

#include <boost/json.hpp>

#include <functional>
#include <optional>
#include <string>

namespace qv::agent {

namespace json = boost::json;
using http::Context;
using http::Response;
using http::Verb;

inline constexpr std::size_t kDefaultBodyLimit = 1024 * 1024;
// The agent's one client sends whole requests at once over loopback: a head that takes longer,
// or a body that stops, is a stalled client holding a connection (and maybe an operation).
inline constexpr http::ReadDeadlines kReadDeadlines{std::chrono::seconds(15), std::chrono::seconds(60)};

// A request as a route handler sees it: the parsed JSON body (null unless the body was sent as
// JSON) and the query.
struct AgentRequest {
  Context& ctx;
  json::value body;

  std::string_view param(std::string_view name) const { return ctx.param(name); }
  std::optional<std::string> query(std::string_view name) const;
  std::string_view raw() const { return ctx.request.body(); }
  // The body as an object; Error 400 when it is not one.
  const json::object& object() const;
  // The route's `id`, checked.
  std::string projectId() const;
};

// {"ok":true}
Response okReply();

using AgentHandler = std::function<awaitable<Response>(AgentRequest&)>;

// Whether `target` (path and query together) is reachable without the bearer token.
bool exemptFromAuth(Verb method, std::string_view target, bool localEdition);

// The operation key of a changing request: "project:<id>" from the route or the body's id,
// "firewall" for the firewall sync, else none.
std::optional<std::string> operationKey(Verb method, std::string_view target, const Context& ctx,
                                        const json::value& body);

// The reply to an exception escaping a handler: its status when 400-599, else 500.
Response errorReply(std::exception_ptr failure);

class Api {
 public:
  Api(std::string credential, bool localEdition);

  void route(Verb method, std::string pattern, AgentHandler handler, http::RouteOptions options = {});
  void stream(std::string pattern, http::WsHandler handler);
  OperationLocks& locks() { return locks_; }
  // The server; routes added later are not seen.
  http::Server server();

 private:
  std::string credential_;
  bool localEdition_;
  http::Router router_;
  OperationLocks locks_;
};

// One event through the process logger: a JSON line on standard output in the agent.
void logJson(const json::object& fields);

}  // namespace qv::agent
