// Inside the accounts module: the pieces its routes and the session check share. Tests reach
// it; other modules go through auth/auth.hpp.
#pragma once

#include "auth/auth.hpp"
#include "qv/async.hpp"
#include "qv/sqlite.hpp"

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace qv::auth {

inline constexpr std::int64_t kSessionSeconds = 43200;
inline constexpr std::int64_t kInviteSeconds = 86400;
inline constexpr int kLoginAttempts = 30;
inline constexpr std::int64_t kLoginWindowSeconds = 60;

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

// Argon2id hashing behind a free hashing permit (429 when none is free), on the blocking pool.
awaitable<std::string> hashWithPermit(State& state, std::string password);

// The bearer token of the session header: nullopt without the header, empty when malformed.
std::optional<std::string_view> bearerToken(const http::Context& ctx);

// The signed-in user for a token read by bearerToken, or throws 401.
User requireUser(db::Connection& c, std::optional<std::string_view> token);

// Inside the caller's transaction: a new session for the user; returns its token.
std::string createSession(db::Connection& c, const std::string& userId);

// The string member `key` of a request body; PlainReject 422 when missing or not a string.
std::string requiredString(const boost::json::object& body, std::string_view key);

// Registers the owner's management of accounts and invitations, and the invitation overview.
void addMemberRoutes(http::Router& router, const Services& services);

}  // namespace qv::auth
