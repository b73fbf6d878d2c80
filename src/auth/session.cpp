#include "auth/auth.hpp"
#include "auth/internal/accounts.hpp"

#include "qv/crypto.hpp"
#include "qv/error.hpp"
#include "qv/header_text.hpp"
#include "qv/log.hpp"
#include "store/accounts.hpp"

#include <chrono>
#include <cstdlib>

namespace qv::auth {

std::int64_t now() {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  return seconds < 0 ? 0 : seconds;
}

// Refused attempts are not recorded, so retrying does not prolong the block. After 30 attempts at
// second 100, one at 159 is refused, while at 160 the old times drop out and it is admitted.
bool LoginLog::admit(std::int64_t at) {
  std::lock_guard lock(m_);
  while (!times_.empty() && times_.front() <= at - kLoginWindowSeconds) times_.pop_front();
  if (static_cast<int>(times_.size()) >= kLoginAttempts) return false;
  times_.push_back(at);
  return true;
}

void DummyHash::start() {
  // Locked before the work is spawned, so a get that follows start waits for the hash instead of
  // returning an empty string.
  hold_ = ready_.tryLock();
  // The hash only answers logins for unknown names, so serving starts without waiting for it.
  asio::co_spawn(
      Runtime::current().io(),
      [this]() -> awaitable<void> {
        // The hash is stored before the lock is released, so whoever acquires the lock next sees
        // the finished value.
        hash_ = co_await offload([] { return crypto::hashPassword(crypto::randomToken()); });
        hold_.reset();
      },
      [](std::exception_ptr e) {
        if (!e) return;
        // Without it logins for unknown names would wait forever; stop as any start-up failure would.
        log::line("auth", "Password hashing failed");
        std::_Exit(1);
      });
}

awaitable<std::string> DummyHash::get() {
  auto guard = co_await ready_.lock();
  co_return hash_;
}

namespace {

// Length 71 is 7 bytes of "Bearer " plus a 64-byte token. The result points into the header value
// and must not outlive it.
std::string_view tokenOfHeader(std::string_view value) {
  if (!http::isVisibleText(value) || !value.starts_with("Bearer ") || value.size() != 71) return {};
  return value.substr(7);
}

}  // namespace

std::optional<std::string_view> bearerToken(const http::Context& ctx) {
  auto it = ctx.request.find(http::bhttp::field::authorization);
  if (it == ctx.request.end()) return std::nullopt;
  return tokenOfHeader(std::string_view(it->value().data(), it->value().size()));
}

User requireUser(db::Connection& c, std::optional<std::string_view> token) {
  if (!token || token->empty()) throw api::unauthorised();
  auto user = store::sessions::userOf(c, crypto::sha256Hex(*token));
  if (!user) throw api::unauthorised();
  return User{std::move(user->id), std::move(user->name), std::move(user->role)};
}

User requireUser(db::Connection& c, const http::Context& ctx) {
  return requireUser(c, bearerToken(ctx));
}

User requireUserByHeader(db::Connection& c, std::string_view authorization) {
  return requireUser(c, std::optional<std::string_view>(tokenOfHeader(authorization)));
}

User requireOwner(db::Connection& c, const http::Context& ctx) {
  // The session is checked first, so a caller without one gets 401 and a signed-in member gets
  // 403.
  User user = requireUser(c, ctx);
  if (!user.owner()) throw api::forbidden();
  return user;
}

// The plain token exists only in the return value and cannot be recovered from the database. It
// must be 64 visible characters long, or tokenOfHeader will turn it away.
std::string createSession(db::Connection& c, const std::string& userId) {
  std::string token = crypto::randomToken();
  store::sessions::deleteExpired(c);
  store::sessions::insert(c, crypto::sha256Hex(token), userId, now() + kSessionSeconds);
  return token;
}

void checkNewPassword(std::string_view password) {
  if (password.size() < 12 || password.size() > 256) throw Error("Use a password between 12 and 256 bytes.");
}

// Not a coroutine: the permit travels with the work ("no closures in coroutines", qv/deadline.hpp).
std::shared_ptr<State> startState() {
  auto state = std::make_shared<State>();
  state->dummyHash.start();
  return state;
}

// Not a coroutine: the permit travels with the work (coroutine rule 2, qv/deadline.hpp).
awaitable<std::string> hashWithPermit(State& state, std::string password) {
  // Taken during the call itself, so 429 is thrown before anything is awaited. The closure owns
  // the permit, which keeps it occupied for as long as the hashing work exists.
  auto permit = state.hashing.tryAcquire();
  if (!permit) throw api::tooManyRequests();
  auto held = std::make_shared<Permits::Permit>(std::move(*permit));
  return offload([held, password = std::move(password)] { return crypto::hashPassword(password); });
}

}  // namespace qv::auth
