// The owner's management of accounts and invitations, and the open invitation overview that
// the sign-up screen asks before it offers its form.
#include "auth/auth.hpp"
#include "auth/internal/accounts.hpp"

#include "qv/crypto.hpp"
#include "qv/error.hpp"
#include "store/accounts.hpp"
#include "store/database.hpp"

namespace qv::auth {

namespace {

namespace json = boost::json;
using http::Context;
using http::Response;

// The account an owner route names; 404 when there is none, a message for the owner's own.
store::UserRecord namedMember(db::Connection& c, const Context& ctx, std::string_view refusal) {
  auto user = store::users::find(c, ctx.param("id"));
  if (!user) throw api::notFound();
  if (user->role != "member") throw Error(std::string(refusal));
  return *user;
}

// The member's projects stay, handed to the owner: removing a person must not take down a
// site others use, and the owner already manages every project.
std::int64_t removeMemberNow(db::Connection& c, const Context& ctx) {
  const User owner = requireOwner(c, ctx);
  (void)ctx.body();  // any JSON, refused only once the owner is known
  db::Transaction tx(c, db::Transaction::Mode::Immediate);
  const store::UserRecord member = namedMember(c, ctx, "The owner account cannot be removed.");
  const auto handed = store::users::removeMember(c, member.id, owner.id);
  if (!handed) throw api::notFound();
  tx.commit();
  return *handed;
}

awaitable<Response> removeMember(const Services& s, Context& ctx) {
  const std::int64_t handed =
      co_await s.db.run([&ctx](db::Connection& c) { return removeMemberNow(c, ctx); });
  co_return http::jsonResponse(json::object{{"ok", true}, {"projects", handed}});
}

constexpr std::string_view kOwnerPassword =
    "Change the owner's password with quorvelin recover on this machine.";

// The new password of the body, once the caller is known to be the owner and the member exists.
std::string checkPasswordChange(db::Connection& c, const Context& ctx) {
  requireOwner(c, ctx);
  std::string password = requiredString(ctx.bodyObject(), "password");
  namedMember(c, ctx, kOwnerPassword);
  checkNewPassword(password);
  return password;
}

awaitable<Response> setPassword(const Services& s, Context& ctx) {
  std::string password = co_await s.db.run([&ctx](db::Connection& c) { return checkPasswordChange(c, ctx); });
  const std::string hash = co_await hashWithPermit(s.state, std::move(password));
  const bool changed = co_await s.db.run(
      [&ctx, &hash](db::Connection& c) { return store::users::setMemberPassword(c, ctx.param("id"), hash); });
  if (!changed) throw api::notFound();  // removed while the password was hashed
  co_return http::jsonResponse(json::object{{"ok", true}});
}

std::vector<store::InviteRecord> listInvites(db::Connection& c, const Context& ctx) {
  requireOwner(c, ctx);
  return store::invites::listOpen(c);
}

awaitable<Response> invites(const Services& s, Context& ctx) {
  const auto list = co_await s.db.run([&ctx](db::Connection& c) { return listInvites(c, ctx); });
  json::array reply;
  for (const auto& invite : list)
    reply.push_back(json::object{{"id", invite.hash}, {"expires", invite.expires}});
  co_return http::jsonResponse(reply);
}

awaitable<Response> revokeInvite(const Services& s, Context& ctx) {
  const bool revoked = co_await s.db.run([&ctx](db::Connection& c) {
    requireOwner(c, ctx);
    (void)ctx.body();
    return store::invites::revoke(c, ctx.param("id"));
  });
  if (!revoked) throw api::notFound();
  co_return http::jsonResponse(json::object{{"ok", true}});
}

// Open: whether an invitation can still be redeemed, so the sign-up screen can say at once that
// it cannot. A token is 256 random bits; asking about guesses learns nothing.
awaitable<Response> invitation(const Services& s, Context& ctx) {
  const std::string token = requiredString(ctx.bodyObject(), "token");
  const bool open = co_await s.db.run(
      [&token](db::Connection& c) { return store::invites::isOpen(c, crypto::sha256Hex(token)); });
  co_return http::jsonResponse(json::object{{"open", open}});
}

}  // namespace

void addMemberRoutes(http::Router& router, const Services& services) {
  const auto bind = [services](awaitable<Response> (*handler)(const Services&, Context&)) {
    return [services, handler](Context& ctx) { return handler(services, ctx); };
  };
  router.add(http::Verb::post, "/api/members/{id}/remove", bind(removeMember));
  router.add(http::Verb::post, "/api/members/{id}/password", bind(setPassword));
  router.add(http::Verb::get, "/api/invites", bind(invites));
  router.add(http::Verb::post, "/api/invites/{id}/revoke", bind(revokeInvite));
  router.add(http::Verb::post, "/api/invitation", bind(invitation));
}

}  // namespace qv::auth
