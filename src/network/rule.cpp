// The publication record's JSON form and its validation.
#include "network/publications.hpp"

#include "addr/addr.hpp"
#include "qv/error.hpp"

#include <algorithm>
#include <array>

namespace qv::network {

namespace json = boost::json;

namespace {

std::string textAt(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

bool flagAt(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_bool() && v->get_bool();
}

// A port outside 0-65535 (or not a whole number) reads as 0, which every port check refuses.
std::uint16_t portAt(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (!v) return 0;
  std::int64_t n = -1;
  if (v->is_int64()) n = v->get_int64();
  if (v->is_uint64() && v->get_uint64() <= 65535) n = static_cast<std::int64_t>(v->get_uint64());
  return n >= 0 && n <= 65535 ? static_cast<std::uint16_t>(n) : 0;
}

std::vector<std::string> sourcesAt(const json::object& o) {
  std::vector<std::string> out;
  const json::value* v = o.if_contains("sources");
  if (!v || !v->is_array()) return out;
  // A member of another type cannot parse as an address: it stays as an empty entry.
  for (const auto& entry : v->get_array())
    out.push_back(entry.is_string() ? std::string(entry.get_string()) : "");
  return out;
}

bool reservedPort(std::uint16_t port, std::uint16_t dashboardPort) {
  constexpr std::array<std::uint16_t, 8> kReserved{18741, 18742, 18743, 18744, 18745, 2019, 2375, 2376};
  return port == dashboardPort || std::ranges::find(kReserved, port) != kReserved.end() ||
         (port >= 32000 && port <= 32999);
}

void checkPorts(const Rule& rule) {
  if (rule.ipv6) {
    if (rule.listen != rule.external) throw Error(std::string(kIpv6SamePort));
    if (rule.kind == "dashboard" && !(rule.listen == 443 || rule.listen > 1023))
      throw Error(std::string(kBadPorts));
  }
  if (!(rule.ipv6 && rule.kind == "dashboard") && (rule.listen <= 1023 || rule.external == 0))
    throw Error(std::string(kBadPorts));
  if ((rule.protocol != "tcp" && rule.protocol != "udp") || rule.sources.size() > kMaxSources)
    throw Error(std::string(kBadPorts));
}

void checkTarget(Rule& rule, std::uint16_t dashboardPort,
                 const std::function<bool(const Rule&)>& portExists) {
  if (rule.kind == "project") {
    if (!portExists(rule)) throw Error(std::string(kNoProjectPort));
  } else if (rule.kind == "service") {
    if (rule.target == 0 || reservedPort(rule.target, dashboardPort))
      throw Error(std::string(kBadServicePort));
  } else if (rule.kind == "dashboard") {
    if (rule.protocol != "tcp" || rule.external != 443) throw Error(std::string(kBadDashboard));
    if (!rule.hostname.empty() && !addr::isPublicHostName(rule.hostname))
      throw Error(std::string(kBadDashboard));
    if (rule.hostname.empty() && !rule.automatic) throw Error(std::string(kNeedHostName));
    rule.target = kEdgePort;
  } else {
    throw Error(std::string(kUnknownKind));
  }
}

}  // namespace

Rule ruleFromJson(const json::value& value, bool fromClient) {
  Rule rule;
  const json::object* o = value.if_object();
  if (!o) return rule;
  rule.kind = textAt(*o, "kind");
  rule.project = textAt(*o, "project");
  rule.target = portAt(*o, "target");
  rule.listen = portAt(*o, "listen");
  rule.external = portAt(*o, "external");
  rule.protocol = textAt(*o, "protocol");
  rule.automatic = flagAt(*o, "automatic");
  rule.firewall = flagAt(*o, "firewall");
  rule.sources = sourcesAt(*o);
  rule.hostname = textAt(*o, "hostname");
  rule.ipv6 = flagAt(*o, "ipv6");
  if (!fromClient) {
    rule.bind = textAt(*o, "bind");
    rule.removing = flagAt(*o, "removing");
  }
  return rule;
}

json::object ruleToJson(const Rule& rule) {
  json::array sources;
  for (const auto& s : rule.sources) sources.emplace_back(s);
  return json::object{
      {"kind", rule.kind},           {"project", rule.project},   {"target", rule.target},
      {"listen", rule.listen},       {"external", rule.external}, {"protocol", rule.protocol},
      {"automatic", rule.automatic}, {"firewall", rule.firewall}, {"sources", std::move(sources)},
      {"hostname", rule.hostname},   {"ipv6", rule.ipv6},         {"bind", rule.bind},
      {"removing", rule.removing}};
}

std::vector<relay::Cidr> validate(Rule& rule, std::uint16_t dashboardPort,
                                  const std::function<bool(const Rule&)>& projectPortExists) {
  checkPorts(rule);
  if (reservedPort(rule.listen, dashboardPort)) throw Error(std::string(kReservedListen));
  checkTarget(rule, dashboardPort, projectPortExists);
  std::vector<relay::Cidr> parsed;
  for (const auto& source : rule.sources) {
    auto block = relay::Cidr::parse(source);
    if (!block) throw Error(std::string(kBadSource));
    parsed.push_back(*block);
  }
  return parsed;
}

}  // namespace qv::network
