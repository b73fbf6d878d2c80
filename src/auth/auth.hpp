// Local accounts: password hashing, sessions, invitations, the login rate limit, the session
// check every signed-in route calls, and the account routes of the dashboard.
#pragma once

#include "qv/async.hpp"
#include "qv/http_server.hpp"
#include "qv/sqlite.hpp"

#include <boost/json/object.hpp>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

namespace qv::store {
class Database;
}

namespace qv::auth {

inline constexpr std::int64_t kSessionSeconds = 43200;
inline constexpr std::int64_t kInviteSeconds = 86400;
inline constexpr int kLoginAttempts = 30;
inline constexpr std::int64_t kLoginWindowSeconds = 60;

struct User {
  std::string id;
  std::string name;
  std::string role;
  bool owner() const { return role == "owner"; }
};

// Installation-wide record of recent login attempt times.
class LoginLog {
 public:
  // Drops times not later than now - window; records now unless the limit is reached.
  bool admit(std::int64_t now);

 private:
  std::mutex m_;
  std::deque<std::int64_t> times_;
};

// The hash that login verifies against when the name is unknown, made once in the background
// at start-up; callers that need it before it is ready wait for it.
class DummyHash {
 public:
  void start();  // on the running Runtime
  awaitable<std::string> get();

 private:
  AsyncMutex ready_;
  std::optional<AsyncMutex::Guard> hold_;
  std::string hash_;
};

struct State {
  LoginLog loginLog;
  Permits hashing{2};
  DummyHash dummyHash;
};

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

// Argon2id hashing behind a free hashing permit (429 when none is free), on the blocking pool.
awaitable<std::string> hashWithPermit(State& state, std::string password);

// "Use a password between 12 and 256 bytes." outside that range.
void checkNewPassword(std::string_view password);

}  // namespace qv::auth
