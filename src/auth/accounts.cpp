#include "auth/auth.hpp"
#include "auth/internal.hpp"

#include "main/app.hpp"
#include "main/gate.hpp"
#include "qv/crypto.hpp"
#include "qv/error.hpp"
#include "store/data_dir.hpp"
#include "store/database.hpp"

#include <filesystem>

namespace qv::auth {

namespace {

namespace json = boost::json;
using http::Context;
using http::Response;

struct Credential {
  std::string username;
  std::string password;
  std::string token;
};

std::string requiredString(const json::object& body, std::string_view key) {
  const json::value* v = body.if_contains(key);
  if (!v) throw http::PlainReject{422, "Missing field `" + std::string(key) + "`."};
  if (!v->is_string()) throw http::PlainReject{422, "Field `" + std::string(key) + "` must be a string."};
  return std::string(v->as_string());
}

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

awaitable<Response> createAccount(App& app, Context& ctx) {
  const Credential credential = readCredential(ctx);
  checkNewName(credential.username);
  checkNewPassword(credential.password);

  const bool creatingOwner = !store::ownerExists(app.dataDir);
  const std::string inviteHash = crypto::sha256Hex(credential.token);
  if (creatingOwner) {
    // The owner is created from this machine only, never through the public edge.
    if (ctx.request.find("x-quorvelin-edge") != ctx.request.end()) throw api::forbidden();
    const std::string setupKey = store::loadOrCreateKey(app.dataDir, "setup.key");
    if (!crypto::constantTimeEqual(setupKey, credential.token)) throw api::forbidden();
  } else {
    auto c = store::openDatabase(app.dataDir);
    if (c.scalar("SELECT EXISTS(SELECT 1 FROM invites WHERE hash=? AND expires>unixepoch())", inviteHash) !=
        1)
      throw Error("This invitation has expired or has already been used.");
  }

  const std::string hash = co_await hashWithPermit(app, credential.password);

  auto c = store::openDatabase(app.dataDir);
  db::Transaction tx(c, db::Transaction::Mode::Immediate);
  if (creatingOwner) {
    if (c.scalar("SELECT EXISTS(SELECT 1 FROM users)") != 0) throw api::forbidden();
  } else if (c.run("DELETE FROM invites WHERE hash=? AND expires>unixepoch()", inviteHash) != 1) {
    throw api::forbidden();
  }
  const std::string id = crypto::uuidV4();
  if (c.run("INSERT OR IGNORE INTO users VALUES(?,?,?,?)", id, credential.username, hash,
            creatingOwner ? "owner" : "member") == 0)
    throw Error("That username is already taken.");
  const std::string token = createSession(c, id);
  tx.commit();

  if (creatingOwner) {
    std::error_code ignored;
    std::filesystem::remove(app.dataDir / "setup.key", ignored);
  }
  co_return tokenReply("token", token);
}

awaitable<Response> login(App& app, Context& ctx) {
  const Credential credential = readCredential(ctx);
  if (credential.username.size() > 48 || credential.password.size() > 256) throw api::unauthorised();
  if (!app.auth.loginLog.admit(now())) throw api::tooManyRequests();

  std::optional<std::string> id;
  std::string hash;
  {
    auto permit = app.auth.hashing.tryAcquire();
    if (!permit) throw api::tooManyRequests();
    {
      auto c = store::openDatabase(app.dataDir);
      auto row = c.query("SELECT id,hash FROM users WHERE name=?", credential.username);
      if (row.step()) {
        id = row.text(0);
        hash = row.text(1);
      }
    }
    // An unknown name costs the same verification as a known one.
    std::string against = hash;
    if (!id) against = co_await app.auth.dummyHash.get();
    const bool match = co_await offload(
        [&against, &credential] { return crypto::verifyPassword(against, credential.password); });
    if (!id || !match) throw api::unauthorised();
  }

  auto c = store::openDatabase(app.dataDir);
  db::Transaction tx(c, db::Transaction::Mode::Immediate);
  // A password reset between the check and now ends this login.
  if (c.scalar("SELECT EXISTS(SELECT 1 FROM users WHERE id=? AND hash=?)", *id, hash) != 1)
    throw api::unauthorised();
  const std::string token = createSession(c, *id);
  tx.commit();
  co_return tokenReply("token", token);
}

awaitable<Response> logout(App& app, Context& ctx) {
  (void)ctx.body();
  auto it = ctx.request.find(http::bhttp::field::authorization);
  if (it != ctx.request.end()) {
    const std::string_view value(it->value().data(), it->value().size());
    if (gate::isVisibleText(value) && value.size() >= 7 && value.starts_with("Bearer ")) {
      auto c = store::openDatabase(app.dataDir);
      c.run("DELETE FROM sessions WHERE hash=?", crypto::sha256Hex(value.substr(7)));
    }
  }
  co_return http::jsonResponse(json::object{});
}

awaitable<Response> invite(App& app, Context& ctx) {
  requireOwner(app, ctx);
  (void)ctx.body();
  const std::string token = crypto::randomToken();
  auto c = store::openDatabase(app.dataDir);
  c.run("INSERT INTO invites VALUES(?,?)", crypto::sha256Hex(token), now() + kInviteSeconds);
  co_return tokenReply("invite", token);
}

awaitable<Response> members(App& app, Context& ctx) {
  requireOwner(app, ctx);
  auto c = store::openDatabase(app.dataDir);
  auto row = c.query("SELECT id,name,role FROM users ORDER BY name");
  json::array list;
  while (row.step())
    list.push_back(json::object{{"id", row.text(0)}, {"name", row.text(1)}, {"role", row.text(2)}});
  co_return http::jsonResponse(list);
}

awaitable<Response> overview(App& app, Context& ctx) {
  // One connection for the whole request: the overview is polled often.
  auto c = store::openDatabase(app.dataDir);
  json::object reply{{"claimed", store::ownerExists(c)}};
  if (ctx.request.find(http::bhttp::field::authorization) == ctx.request.end())
    co_return http::jsonResponse(reply);

  const User user = requireUser(c, ctx);
  reply["user"] = json::object{{"name", user.name}, {"owner", user.owner()}};
  reply["runtime"] = store::getSetting(c, "runtime").value_or("new");
  if (user.owner()) {
    reply["machine"] = app.machine;
    const auto step = store::getSetting(c, "step");
    reply["step"] = step ? json::value(*step) : json::value(nullptr);
    json::value config = nullptr;
    if (auto text = store::getSetting(c, "config")) {
      boost::system::error_code ec;
      json::value parsed = json::parse(*text, ec);
      if (!ec) config = std::move(parsed);
    }
    reply["config"] = std::move(config);
  }
  co_return http::jsonResponse(reply);
}

}  // namespace

void addRoutes(http::Router& router, App& app) {
  const auto bind = [&app](awaitable<Response> (*handler)(App&, Context&)) {
    return [&app, handler](Context& ctx) { return handler(app, ctx); };
  };
  router.add(http::Verb::get, "/api/overview", bind(overview));
  router.add(http::Verb::post, "/api/account", bind(createAccount));
  router.add(http::Verb::post, "/api/login", bind(login));
  router.add(http::Verb::post, "/api/logout", bind(logout));
  router.add(http::Verb::post, "/api/invite", bind(invite));
  router.add(http::Verb::get, "/api/members", bind(members));
}

}  // namespace qv::auth
