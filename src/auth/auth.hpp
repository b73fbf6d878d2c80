// Local accounts: password hashing, sessions, invitations, the login rate limit, the session
// check every signed-in route calls, and the account routes of the dashboard.
#pragma once

#include "qv/async.hpp"
#include "qv/http_server.hpp"
#include "qv/sqlite.hpp"

#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

namespace qv {
struct App;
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

// Seconds since 1970, 0 for a clock before it.
std::int64_t now();

// The signed-in user of the request, or throws 401 (400 with the database's message).
User requireUser(const App& app, const http::Context& ctx);
User requireUser(db::Connection& c, const http::Context& ctx);
// requireUser, then 403 for anyone but the owner.
User requireOwner(const App& app, const http::Context& ctx);

// Registers /api/overview, /api/account, /api/login, /api/logout, /api/invite, /api/members.
void addRoutes(http::Router& router, App& app);

// Argon2id hashing behind a free hashing permit (429 when none is free), on the blocking pool.
awaitable<std::string> hashWithPermit(App& app, std::string password);

// "Use a password between 12 and 256 bytes." outside that range.
void checkNewPassword(std::string_view password);

}  // namespace qv::auth
