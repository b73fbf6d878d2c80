// The publication routes; every one is the owner's.
#include "auth/auth.hpp"
#include "network/publications.hpp"
#include "qv/error.hpp"
#include "store/database.hpp"

namespace qv::network {

namespace {

using Shared = std::shared_ptr<Publications>;
using http::Verb;

awaitable<void> ownerOnly(store::Database& db, const http::Context& ctx) {
  co_await db.run([&ctx](db::Connection& c) { auth::requireOwner(c, ctx); });
}

awaitable<http::Response> list(Shared publications, store::Database* db, http::Context& ctx) {
  co_await ownerOnly(*db, ctx);
  const boost::json::object reply = co_await publications->list();
  co_return http::jsonResponse(reply);
}

awaitable<http::Response> create(Shared publications, store::Database* db, http::Context& ctx) {
  co_await ownerOnly(*db, ctx);
  Rule rule = ruleFromJson(ctx.body(), true);
  const std::string id = co_await publications->create(std::move(rule));
  co_return http::jsonResponse(boost::json::object{{"id", id}});
}

awaitable<http::Response> remove(Shared publications, store::Database* db, http::Context& ctx) {
  co_await ownerOnly(*db, ctx);
  co_await publications->remove(std::string(ctx.param("id")));
  co_return http::jsonResponse(boost::json::object{{"ok", true}});
}

}  // namespace

void addRoutes(http::Router& router, Shared publications, store::Database& db) {
  store::Database* d = &db;
  router.add(Verb::get, "/api/network",
             [publications, d](http::Context& ctx) { return list(publications, d, ctx); });
  router.add(Verb::post, "/api/network",
             [publications, d](http::Context& ctx) { return create(publications, d, ctx); });
  router.add(Verb::post, "/api/network/{id}/remove",
             [publications, d](http::Context& ctx) { return remove(publications, d, ctx); });
}

}  // namespace qv::network
