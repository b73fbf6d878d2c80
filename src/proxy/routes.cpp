// The relay routes; every one is the owner's.
#include "auth/auth.hpp"
#include "proxy/proxy.hpp"
#include "qv/error.hpp"
#include "store/database.hpp"

#include <charconv>

namespace qv::proxy {

namespace {

using Shared = std::shared_ptr<Proxy>;
using http::Verb;

// Exposes the proxy's operations over HTTP. Each handler awaits ownerOnly before it reads the body
// or touches the proxy, so an exception from the owner check ends the request with nothing
// changed. The handlers then call the matching Proxy method and wrap its result as JSON. They take
// the proxy as a shared pointer, which the coroutine frame holds across suspensions, but refer to
// the database and the request context without owning them.
awaitable<void> ownerOnly(store::Database& db, const http::Context& ctx) {
  co_await db.run([&ctx](db::Connection& c) { auth::requireOwner(c, ctx); });
}

awaitable<http::Response> list(Shared proxy, store::Database* db, http::Context& ctx) {
  co_await ownerOnly(*db, ctx);
  const boost::json::object reply = co_await proxy->list();
  co_return http::jsonResponse(reply);
}

awaitable<http::Response> add(Shared proxy, store::Database* db, http::Context& ctx) {
  co_await ownerOnly(*db, ctx);
  const int slot = co_await proxy->add(ctx.bodyObject());
  co_return http::jsonResponse(boost::json::object{{"slot", slot}});
}

awaitable<http::Response> connection(Shared proxy, store::Database* db, http::Context& ctx) {
  co_await ownerOnly(*db, ctx);
  const boost::json::value reply = co_await proxy->connection(ctx.bodyObject());
  co_return http::jsonResponse(reply);
}

awaitable<http::Response> refresh(Shared proxy, store::Database* db, http::Context& ctx) {
  co_await ownerOnly(*db, ctx);
  co_await proxy->refresh();
  // The reply carries no plan; a client gets the refreshed one from GET /api/proxy.
  co_return http::jsonResponse(boost::json::object{{"ok", true}});
}

awaitable<http::Response> remove(Shared proxy, store::Database* db, http::Context& ctx) {
  co_await ownerOnly(*db, ctx);
  const auto text = ctx.param("slot");
  int slot = -1;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), slot);
  // The whole text must be a number: "7" passes, while "7x", an empty text or one too large for an
  // int gives 404. A number without a rule still answers ok, since removing it does nothing.
  if (ec != std::errc() || end != text.data() + text.size()) throw Error("Not found", 404);
  co_await proxy->remove(slot);
  co_return http::jsonResponse(boost::json::object{{"ok", true}});
}

}  // namespace

void addRoutes(http::Router& router, Shared proxy, store::Database& db) {
  // The routes capture this plain pointer, so the database must outlive the router's use of them.
  store::Database* d = &db;
  router.add(Verb::get, "/api/proxy", [proxy, d](http::Context& ctx) { return list(proxy, d, ctx); });
  router.add(Verb::post, "/api/proxy", [proxy, d](http::Context& ctx) { return add(proxy, d, ctx); });
  router.add(Verb::post, "/api/proxy/connection",
             [proxy, d](http::Context& ctx) { return connection(proxy, d, ctx); });
  router.add(Verb::post, "/api/proxy/refresh",
             [proxy, d](http::Context& ctx) { return refresh(proxy, d, ctx); });
  router.add(Verb::post, "/api/proxy/{slot}/remove",
             [proxy, d](http::Context& ctx) { return remove(proxy, d, ctx); });
}

}  // namespace qv::proxy
