// Local accounts: password hashing, sessions, invitations, the login rate limit, the session
// check every signed-in route calls, and the account routes of the dashboard.
#pragma once

#include "qv/http_server.hpp"
#include "qv/sqlite.hpp"

#include <boost/json/object.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace qv::store {
class Database;
}

namespace qv::auth {

struct User {
  std::string id;
  std::string name;
  std::string role;
  bool owner() const { return role == "owner"; }
};

// The login attempt log, the hashing permits and the dummy hash, shared by every account route.
struct State;
// Made once by the composition root; starts making the dummy hash on the running Runtime.
std::shared_ptr<State> startState();

// What the account routes work with; the composition root owns each piece for the server's life.
struct Services {
  store::Database& db;
  State& state;
  const boost::json::object& machine;  // shown to the owner in the overview
};

// Seconds since 1970, 0 for a clock before it.
std::int64_t now();

// The signed-in user of the request, looked up on the request's connection, or throws 401.
User requireUser(db::Connection& c, const http::Context& ctx);
// The signed-in user for an `Authorization` header value ("Bearer " and the token), as if a
// request carried it; throws 401. For sessions proved outside a request header (streams).
User requireUserByHeader(db::Connection& c, std::string_view authorization);
// requireUser, then 403 for anyone but the owner.
User requireOwner(db::Connection& c, const http::Context& ctx);

// Registers /api/overview, /api/account, /api/login, /api/logout, /api/invite, /api/members.
void addRoutes(http::Router& router, Services services);

// "Use a password between 12 and 256 bytes." outside that range.
void checkNewPassword(std::string_view password);

}  // namespace qv::auth
