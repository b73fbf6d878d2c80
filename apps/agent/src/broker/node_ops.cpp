/*
 * Carries out the node operations a client may ask for by name: project storage, edge routes,
 * firewall rules and the helper image. nodeOperation parses the body and awaits the matching
 * operation, which checks its input in full before it touches storage, engine or node. Input that
 * breaks a rule throws Refused with the field's path. Operations that only change something return
 * null as their JSON. They read the parsed body by reference, which holds because nodeOperation
 * keeps it in its own frame until they finish.
 */
#include "broker/node_ops.hpp"

#include "broker/guards.hpp"
#include "storage/storage.hpp"

#include <algorithm>

namespace qv::broker {

namespace bhttp = boost::beast::http;

namespace {

// Refuses keys outside `keys` but does not ask for the listed ones to be present; that is up to
// the caller. The result refers into `v`.
const json::object& strictObject(const json::value& v, std::initializer_list<std::string_view> keys) {
  if (!v.is_object()) throw Refused{"body"};
  for (const auto& entry : v.get_object()) {
    if (std::find(keys.begin(), keys.end(), std::string_view(entry.key())) == keys.end())
      throw Refused{std::string(entry.key())};
  }
  return v.get_object();
}

std::string projectId(const json::object& o) {
  std::string id = textAt(o, "id");
  // A missing id reads as empty and fails here as well. What passes is letters, digits and dashes,
  // so it can be joined to a volume name or path.
  if (!isProjectId(id)) throw Refused{"id"};
  return id;
}

bool isDnsName(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  std::size_t at = 0;
  // The bound is <= so that a trailing dot is seen. For "a.b" the labels start at 0 and 2, and 4
  // ends the loop; for "a." the second start is 2, equal to the size, and its empty label is
  // refused.
  while (at <= name.size()) {
    std::size_t end = std::min(name.find('.', at), name.size());
    std::string_view label = name.substr(at, end - at);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    if (!std::all_of(label.begin(), label.end(), [](char c) {
          return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        }))
      return false;
    at = end + 1;
  }
  return true;
}

json::object caddyRoute(const json::object& route, const Settings& settings, const std::string& field) {
  std::string host = textAt(route, "hostname");
  std::string target = textAt(route, "target");
  std::string tls = textAt(route, "upstreamTls");
  const json::value* portValue = route.if_contains("port");
  // A missing port, or one given as a string, becomes 0 and fails the range test below.
  std::int64_t port = portValue && portValue->is_int64() ? portValue->get_int64() : 0;
  if (!isDnsName(host)) throw Refused{field + ".hostname"};
  if (port < 1 || port > 65535) throw Refused{field + ".port"};
  // Tests for the key and not for a non-empty text, so an upstreamTls of null is refused instead
  // of being taken as a plain route. The dot before the suffix matters: with "a.b" configured,
  // "x.a.b" passes and "xa.b" does not. With no suffix configured no TLS upstream is accepted.
  if (route.contains("upstreamTls")) {
    bool ours = !settings.publicSuffix.empty() && target.ends_with("." + settings.publicSuffix);
    if (!isDnsName(target) || !ours || target != tls || port != 443) throw Refused{field + ".upstreamTls"};
  } else if (!isManagedName(target)) {
    throw Refused{field + ".target"};
  }
  return agent::node::caddyRoute(host, target, int(port), tls);
}

awaitable<json::value> quota(Context& ctx, const json::value& v) {
  const json::object& o = strictObject(v, {"id", "sizeGb", "labels"});
  std::string id = projectId(o);
  const json::value* size = o.if_contains("sizeGb");
  // The upper bound of 2000 also means the later cast to int cannot change the value.
  if (!size || !size->is_int64() || size->get_int64() < 1 || size->get_int64() > 2000)
    throw Refused{"sizeGb"};
  agent::storage::Labels labels;
  if (const json::value* l = o.if_contains("labels")) {
    if (!l->is_object()) throw Refused{"labels"};
    for (const auto& [key, value] : l->get_object()) {
      if (!isLabelKey(key) || !value.is_string()) throw Refused{"labels." + std::string(key)};
      labels[std::string(key)] = std::string(value.get_string());
    }
  }
  // Reached only when the size and all labels have passed, so a bad label leaves the storage
  // untouched.
  co_await ctx.storage->ensureQuotaVolume(id, int(size->get_int64()), std::move(labels));
  co_return nullptr;
}

awaitable<json::value> releaseQuota(Context& ctx, const json::value& v) {
  std::string id = projectId(strictObject(v, {"id"}));
  // Looked up before anything is deleted: as long as the engine still has the volume, the quota
  // storage stays. The volume must be removed first, then the quota.
  auto existing = co_await ctx.engine.inspect("/volumes/qv-vol-" + id);
  if (existing) throw Refused{"id"};  // its volume is still in use
  co_await ctx.storage->deleteQuotaVolume(id);
  co_return nullptr;
}

awaitable<json::value> helperImage(Context& ctx) {
  std::string image = co_await ctx.storage->agentImage();
  co_return json::value(image);
}

awaitable<json::value> firewall(Context& ctx, const json::value& v) {
  // The whole list is checked before any of it is applied, so one bad port refuses all the rules.
  auto rules = firewallRules(v, ctx.config.settings);
  co_await ctx.node->applyFirewall(std::move(rules));
  co_return nullptr;
}

awaitable<json::value> domains(Context& ctx, const json::value& v) {
  const json::object& o = strictObject(v, {"routes"});
  const json::value* routes = o.if_contains("routes");
  // Has to stay ahead of the dereference below. A missing list is passed as null, which
  // caddyRoutes refuses, so `routes` cannot be null afterwards. An empty array is valid and gives
  // an empty route list.
  json::array list = caddyRoutes(routes ? *routes : json::value(), ctx.config.settings);
  co_await attachEdge(ctx, *routes);
  co_await ctx.node->syncCaddyRoutes(std::move(list));
  co_return nullptr;
}

}  // namespace

json::array caddyRoutes(const json::value& routes, const Settings& settings) {
  if (!routes.is_array()) throw Refused{"routes"};
  json::array out;
  for (std::size_t i = 0; i < routes.get_array().size(); ++i) {
    const json::value& route = routes.get_array()[i];
    // Prefix for the faults of this entry, such as "routes.0.port" for the first route.
    std::string field = "routes." + std::to_string(i);
    if (!route.is_object()) throw Refused{field};
    out.push_back(
        caddyRoute(strictObject(route, {"hostname", "target", "port", "upstreamTls"}), settings, field));
  }
  return out;
}

std::vector<agent::node::FirewallRule> firewallRules(const json::value& body, const Settings& settings) {
  const json::object& o = strictObject(body, {"rules"});
  const json::value* list = o.if_contains("rules");
  auto rules = agent::node::parseFirewallRules(list ? *list : json::value());
  if (!rules) throw Refused{rules.error().field};
  for (std::size_t i = 0; i < rules->size(); ++i) {
    int port = (*rules)[i].publicPort;
    // Both ends of the range are permitted. The index names the rule, so a bad port in the second
    // one is reported as "rules.1.public".
    if (port < settings.portRangeStart || port > settings.portRangeEnd)
      throw Refused{"rules." + std::to_string(i) + ".public"};
  }
  return std::move(*rules);
}

awaitable<json::value> nodeOperation(Context& ctx, const std::string& op, const std::string& body) {
  // An empty body counts as "{}", so helper-image can be called without one, while quota then
  // fails on its missing id. The body is parsed before the name is looked at, so broken JSON is
  // refused for an unknown operation too.
  auto parsed = parseStrict(body.empty() ? std::string_view("{}") : std::string_view(body));
  if (!parsed) throw Refused{parsed.error().field};
  if (op == "helper-image") co_return co_await helperImage(ctx);
  if (op == "quota") co_return co_await quota(ctx, *parsed);
  if (op == "release-quota") co_return co_await releaseQuota(ctx, *parsed);
  if (op == "domains") co_return co_await domains(ctx, *parsed);
  if (op == "firewall") co_return co_await firewall(ctx, *parsed);
  throw Refused{"operation"};
}

}  // namespace qv::broker
