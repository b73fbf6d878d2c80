#include "auth/internal/accounts.hpp"
#include "auth/auth.hpp"

#include "qv/crypto.hpp"
#include "qv/error.hpp"
#include "qv/header_text.hpp"
#include "store/accounts.hpp"
#include "store/data_dir.hpp"
#include "store/database.hpp"

#include <filesystem>

namespace qv::auth {

std::string requiredString(const boost::json::object& body, std::string_view key) {
  const boost::json::value* v = body.if_contains(key);
  if (!v) throw http::PlainReject{422, "Missing field `" + std::string(key) + "`."};
  if (!v->is_string()) throw http::PlainReject{422, "Field `" + std::string(key) + "` must be a string."};
  return std::string(v->as_string());
}

namespace {

namespace json = boost::json;
using http::Context;
using http::Response;

struct Credential {
  std::string username;
  std::string password;
  std::string token;
};

Credential readCredential(const Context& ctx) {
  const json::object body = ctx.bodyObject();
  Credential credential{requiredString(body, "username"), requiredString(body, "password"), {}};
  if (const json::value* token = body.if_contains("token"); token && !token->is_null()) {
    if (!token->is_string()) throw http::PlainReject{422, "Field `token` must be a string."};
    credential.token = std::string(token->as_string());
  }
  return credential;
}

void checkNewName(std::string_view name) {
  bool ok = name.size() >= 2 && name.size() <= 48;
  for (char ch : name)
    ok = ok && ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                ch == '.' || ch == '-' || ch == '_');
  if (!ok) throw Error("Use 2–48 letters, numbers, dots, dashes or underscores for the username.");
}

Response tokenReply(std::string_view key, const std::string& token) {
  return http::jsonResponse(json::object{{key, token}});
}

// Steps before hashing: which account this request may create. True for the owner.
bool admitNewAccount(db::Connection& c, const std::filesystem::path& dataDir, const Context& ctx,
                     const Credential& credential) {
  if (!store::ownerExists(c)) {
    // The owner is created from this machine only, never through the public edge.
    if (ctx.request.find("x-quorvelin-edge") != ctx.request.end()) throw api::forbidden();
    const std::string setupKey = store::loadOrCreateKey(dataDir, "setup.key");
    if (!crypto::constantTimeEqual(setupKey, credential.token)) throw api::forbidden();
    return true;
  }
  if (!store::invites::isOpen(c, crypto::sha256Hex(credential.token)))
    throw Error("This invitation has expired or has already been used.");
  return false;
}

// In one immediate transaction: the account, its first session; returns the session token.
std::string insertAccount(db::Connection& c, const Credential& credential, bool owner,
                          const std::string& hash) {
  db::Transaction tx(c, db::Transaction::Mode::Immediate);
  if (owner ? store::users::anyExists(c) : !store::invites::redeem(c, crypto::sha256Hex(credential.token)))
    throw api::forbidden();
  const store::UserRecord user{crypto::uuidV4(), credential.username, owner ? "owner" : "member"};
  if (!store::users::insert(c, user, hash)) throw Error("That username is already taken.");
  std::string token = createSession(c, user.id);
  tx.commit();
  return token;
}

awaitable<Response> createAccount(const Services& s, Context& ctx) {
  const Credential credential = readCredential(ctx);
  checkNewName(credential.username);
  checkNewPassword(credential.password);

  const std::filesystem::path& dir = s.db.dir();
  const bool owner = co_await s.db.run(
      [&dir, &ctx, &credential](db::Connection& c) { return admitNewAccount(c, dir, ctx, credential); });
  const std::string hash = co_await hashWithPermit(s.state, credential.password);
  const std::string token = co_await s.db.run(
      [&credential, owner, &hash](db::Connection& c) { return insertAccount(c, credential, owner, hash); });

  if (owner) {
    std::error_code ignored;
    std::filesystem::remove(dir / "setup.key", ignored);
  }
  co_return tokenReply("token", token);
}

// In one immediate transaction: a session unless the password was reset since it was checked.
// The commit does not wait for the disk (a flush was a fifth of a login's own cost): a power cut
// can lose only this session, and its user signs in again.
std::string startSession(db::Connection& c, const store::PasswordRecord& account) {
  store::skipCommitFlush(c);
  db::Transaction tx(c, db::Transaction::Mode::Immediate);
  if (!store::users::hashUnchanged(c, account.id, account.hash)) throw api::unauthorised();
  std::string token = createSession(c, account.id);
  tx.commit();
  return token;
}

// The account of that name if the password matches it; an unknown name costs the same
// verification as a known one. The account is read on the login's held connection.
awaitable<std::optional<store::PasswordRecord>> checkPassword(const Services& s, store::HeldConnection& held,
                                                              const Credential& credential) {
  auto permit = s.state.hashing.tryAcquire();
  if (!permit) throw api::tooManyRequests();
  const std::string& name = credential.username;
  auto account =
      co_await s.db.run(held, [&name](db::Connection& c) { return store::users::passwordOf(c, name); });
  std::string against;
  if (account)
    against = account->hash;
  else
    against = co_await s.state.dummyHash.get();
  const std::string& password = credential.password;
  const bool match =
      co_await offload([&against, &password] { return crypto::verifyPassword(against, password); });
  if (!match) account.reset();
  co_return account;
}

awaitable<Response> login(const Services& s, Context& ctx) {
  const Credential credential = readCredential(ctx);
  if (credential.username.size() > 48 || credential.password.size() > 256) throw api::unauthorised();
  if (!s.state.loginLog.admit(now())) throw api::tooManyRequests();

  // One connection for the read and the write: the second open and schema read would sit
  // between the password check and the reply.
  store::HeldConnection held(s.db);
  const auto account = co_await checkPassword(s, held, credential);
  if (!account) throw api::unauthorised();
  const std::string token =
      co_await s.db.finish(held, [&account](db::Connection& c) { return startSession(c, *account); });
  co_return tokenReply("token", token);
}

// The stored hash of the session a logout names: any bearer value, well-formed or not.
std::optional<std::string> loggedOutSession(const Context& ctx) {
  auto it = ctx.request.find(http::bhttp::field::authorization);
  if (it == ctx.request.end()) return std::nullopt;
  const std::string_view value(it->value().data(), it->value().size());
  if (!http::isVisibleText(value) || value.size() < 7 || !value.starts_with("Bearer ")) return std::nullopt;
  return crypto::sha256Hex(value.substr(7));
}

awaitable<Response> logout(const Services& s, Context& ctx) {
  (void)ctx.body();
  if (const auto session = loggedOutSession(ctx))
    co_await s.db.run([&session](db::Connection& c) { store::sessions::remove(c, *session); });
  co_return http::jsonResponse(json::object{});
}

std::string createInvite(db::Connection& c, const Context& ctx) {
  requireOwner(c, ctx);
  (void)ctx.body();  // any JSON, refused only once the owner is known
  std::string token = crypto::randomToken();
  store::invites::insert(c, crypto::sha256Hex(token), now() + kInviteSeconds);
  return token;
}

awaitable<Response> invite(const Services& s, Context& ctx) {
  const std::string token = co_await s.db.run([&ctx](db::Connection& c) { return createInvite(c, ctx); });
  co_return tokenReply("invite", token);
}

std::vector<store::UserRecord> listMembers(db::Connection& c, const Context& ctx) {
  requireOwner(c, ctx);
  return store::users::listByName(c);
}

awaitable<Response> members(const Services& s, Context& ctx) {
  const auto list = co_await s.db.run([&ctx](db::Connection& c) { return listMembers(c, ctx); });
  json::array reply;
  for (const auto& user : list)
    reply.push_back(json::object{{"id", user.id}, {"name", user.name}, {"role", user.role}});
  co_return http::jsonResponse(reply);
}

// What the overview shows, read on one connection: the overview is polled often.
struct OverviewFacts {
  bool claimed = false;
  std::optional<User> user;
  std::string runtime;
  std::optional<std::string> step;
  std::optional<std::string> config;
};

OverviewFacts readOverview(db::Connection& c, const Context& ctx) {
  OverviewFacts facts;
  if (ctx.request.find(http::bhttp::field::authorization) == ctx.request.end()) {
    facts.claimed = store::ownerExists(c);
    return facts;
  }
  // One read transaction: one snapshot, and one lock round instead of one per statement.
  db::Transaction tx(c);
  facts.claimed = store::ownerExists(c);
  facts.user = requireUser(c, ctx);
  facts.runtime = store::getSetting(c, "runtime").value_or("new");
  if (facts.user->owner()) {
    facts.step = store::getSetting(c, "step");
    facts.config = store::getSetting(c, "config");
  }
  tx.commit();
  return facts;
}

json::value parsedOrNull(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  boost::system::error_code ec;
  json::value parsed = json::parse(*text, ec);
  return ec ? json::value(nullptr) : parsed;
}

awaitable<Response> overview(const Services& s, Context& ctx) {
  const OverviewFacts facts = co_await s.db.run([&ctx](db::Connection& c) { return readOverview(c, ctx); });
  json::object reply{{"claimed", facts.claimed}};
  if (facts.user) {
    reply["user"] = json::object{{"name", facts.user->name}, {"owner", facts.user->owner()}};
    reply["runtime"] = facts.runtime;
    if (facts.user->owner()) {
      reply["machine"] = s.machine;
      reply["step"] = facts.step ? json::value(*facts.step) : json::value(nullptr);
      reply["config"] = parsedOrNull(facts.config);
    }
  }
  co_return http::jsonResponse(reply);
}

}  // namespace

void addRoutes(http::Router& router, Services services) {
  const auto bind = [services](awaitable<Response> (*handler)(const Services&, Context&)) {
    return [services, handler](Context& ctx) { return handler(services, ctx); };
  };
  router.add(http::Verb::get, "/api/overview", bind(overview));
  router.add(http::Verb::post, "/api/account", bind(createAccount));
  router.add(http::Verb::post, "/api/login", bind(login));
  router.add(http::Verb::post, "/api/logout", bind(logout));
  router.add(http::Verb::post, "/api/invite", bind(invite));
  router.add(http::Verb::get, "/api/members", bind(members));
  addMemberRoutes(router, services);
}

}  // namespace qv::auth
