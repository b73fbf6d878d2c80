// The catalog the dashboard offers and the templates creation accepts: the Static website
// template alone, unless the owner has chosen the engine's whole catalog.
#include "projects/internal/projects.hpp"

#include "qv/error.hpp"
#include "store/database.hpp"

namespace qv::projects {

namespace json = boost::json;
using engine::Verb;

namespace {

constexpr std::string_view kFullCatalogSetting = "fullCatalog";

std::string_view keyOf(const json::object& entry) {
  const auto* key = entry.if_contains("key");
  return key && key->is_string() ? std::string_view(key->get_string()) : std::string_view();
}

bool ownerOnly(const json::object& entry) {
  const auto* flag = entry.if_contains("ownerOnly");
  return flag && flag->is_bool() && flag->get_bool();
}

awaitable<json::array> engineCatalog(const Projects& projects) {
  const json::array list = co_await projects.engine().catalog();
  json::array entries;
  for (const auto& entry : list) {
    if (entry.is_object() && !keyOf(entry.get_object()).empty()) entries.push_back(entry);
  }
  co_return entries;
}

bool offers(bool full, const json::object& entry, bool owner) {
  if (!full && keyOf(entry) != kTemplateKey) return false;
  return owner || !ownerOnly(entry);
}

awaitable<http::Response> catalog(std::shared_ptr<Projects> projects, http::Context& ctx) {
  const auto [user, full] = co_await projects->options().db->run([&ctx](db::Connection& c) {
    return std::pair{auth::requireUser(c, ctx), fullCatalog(c)};
  });
  json::array offered;
  for (auto& entry : co_await engineCatalog(*projects)) {
    if (offers(full, entry.get_object(), user.owner())) offered.push_back(std::move(entry));
  }
  co_return http::jsonResponse(offered);
}

json::object fullCatalogReply(bool full) {
  return json::object{{"enabled", full}};
}

awaitable<http::Response> readSetting(std::shared_ptr<Projects> projects, http::Context& ctx) {
  const bool full = co_await projects->options().db->run([&ctx](db::Connection& c) {
    auth::requireOwner(c, ctx);
    return fullCatalog(c);
  });
  co_return http::jsonResponse(fullCatalogReply(full));
}

awaitable<http::Response> changeSetting(std::shared_ptr<Projects> projects, http::Context& ctx) {
  const bool full = co_await projects->options().db->run([&ctx](db::Connection& c) {
    auth::requireOwner(c, ctx);
    const json::object body = ctx.bodyObject();
    const auto* enabled = body.if_contains("enabled");
    if (!enabled || !enabled->is_bool())
      throw http::PlainReject{422, "Expected enabled to be true or false."};
    store::setSetting(c, kFullCatalogSetting, enabled->get_bool() ? "1" : "0");
    return enabled->get_bool();
  });
  co_return http::jsonResponse(fullCatalogReply(full));
}

}  // namespace

bool fullCatalog(db::Connection& c) {
  return store::getSetting(c, kFullCatalogSetting) == "1";
}

awaitable<void> checkTemplateKey(const Projects& projects, const boost::json::value& body, bool full) {
  const json::object* object = body.if_object();
  const json::value* key = object ? object->if_contains("key") : nullptr;
  const Error refused{std::string(kOnlyStaticSite)};
  if (!key || !key->is_string()) throw refused;
  if (key->get_string() == kTemplateKey) co_return;
  if (!full) throw refused;
  // Owner-only templates are among them: the resolved specification refuses them to members.
  for (const auto& entry : co_await engineCatalog(projects)) {
    if (keyOf(entry.get_object()) == key->get_string()) co_return;
  }
  throw refused;
}

void addCatalogRoutes(http::Router& router, std::shared_ptr<Projects> projects) {
  router.add(Verb::get, "/api/catalog", [projects](http::Context& ctx) { return catalog(projects, ctx); });
  router.add(Verb::get, "/api/catalog/full",
             [projects](http::Context& ctx) { return readSetting(projects, ctx); });
  router.add(Verb::post, "/api/catalog/full",
             [projects](http::Context& ctx) { return changeSetting(projects, ctx); });
}

}  // namespace qv::projects
