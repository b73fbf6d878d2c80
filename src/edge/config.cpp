#include "edge/caddy_edge.hpp"

#include "qv/error.hpp"
#include "qv/text.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/json.hpp>

namespace qv::edge {

namespace json = boost::json;

namespace {

// Caddy takes paths as JSON text, so a directory whose name is not Unicode cannot be named.
std::string pathText(const std::filesystem::path& path) {
  std::string text = text::pathUtf8(path);
  if (!text::isValidUtf8(text))
    throw Error(
        "The installation directory's path is not valid Unicode text, so HTTPS cannot be configured.");
  return text;
}

bool isIpAddress(const std::string& host) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(host, ec);
  return !ec;
}

json::object issuer(const ConfigInput& in) {
  json::object issuer;
  issuer["module"] = "acme";
  issuer["ca"] = in.acmeDirectory;
  issuer["challenges"] = {{"http", {{"disabled", true}}}, {"tls-alpn", {{"alternate_port", kEdgePort}}}};
  if (in.trustedRoots)
    issuer["trusted_roots_pem_files"] = json::array{json::string(pathText(*in.trustedRoots))};
  // certificates for IP addresses come only with the short-lived profile
  if (isIpAddress(in.hostName)) issuer["profile"] = "shortlived";
  return issuer;
}

json::object tlsApp(const ConfigInput& in) {
  json::object policy;
  policy["subjects"] = json::array{json::string(in.hostName)};
  policy["issuers"] = json::array{issuer(in)};
  json::object app;
  app["certificates"] = {{"automate", json::array{json::string(in.hostName)}}};
  app["automation"] = {{"policies", json::array{policy}}};
  return app;
}

json::array routes(const ConfigInput& in) {
  const std::string dashboard = "127.0.0.1:" + std::to_string(in.dashboardPort);
  json::object set;
  set["Host"] = json::array{json::string(dashboard)};
  set["X-Quorvelin-Edge"] = json::array{json::string(in.edgeKey)};
  set["X-Quorvelin-Authority"] = json::array{json::string(in.hostName)};
  json::object proxy;
  proxy["handler"] = "reverse_proxy";
  proxy["upstreams"] = json::array{json::object{{"dial", dashboard}}};
  proxy["headers"] = {{"request", {{"set", set}}}};
  json::object match;
  match["host"] = json::array{json::string(in.hostName)};
  if (!in.sources.empty()) {
    json::array ranges;
    for (const auto& s : in.sources)
      ranges.emplace_back(s.network.to_string() + "/" + std::to_string(s.prefix));
    match["remote_ip"] = {{"ranges", std::move(ranges)}};
  }
  json::object first;
  first["match"] = json::array{match};
  first["handle"] = json::array{proxy};
  json::array list{first};
  if (!in.sources.empty())
    list.emplace_back(json::object{
        {"handle", json::array{json::object{{"handler", "static_response"}, {"status_code", 403}}}}});
  return list;
}

json::object httpApp(const ConfigInput& in) {
  json::object server;
  server["listen"] = json::array{json::string("127.0.0.1:" + std::to_string(kEdgePort))};
  server["listener_wrappers"] = json::array{
      json::object{{"wrapper", "proxy_protocol"}, {"allow", json::array{json::string("127.0.0.1/32")}}},
      json::object{{"wrapper", "tls"}}};
  server["automatic_https"] = {{"disable_redirects", true}};
  server["tls_connection_policies"] = json::array{json::object{{"default_sni", in.hostName}}};
  server["routes"] = routes(in);
  json::object app;
  app["https_port"] = kEdgePort;
  app["servers"] = {{"dashboard", server}};
  return app;
}

}  // namespace

std::string caddyConfig(const ConfigInput& in) {
  json::object writer;
  writer["output"] = "file";
  writer["filename"] = pathText(in.tlsDir / "https.log");
  writer["roll_size_mb"] = 2;
  writer["roll_keep"] = 2;
  json::object config;
  config["admin"] = {{"disabled", true}};
  config["storage"] = {{"module", "file_system"}, {"root", pathText(in.tlsDir / "certificates")}};
  config["logging"] = {{"logs", {{"default", {{"writer", writer}}}}}};
  json::object apps;
  apps["tls"] = tlsApp(in);
  apps["http"] = httpApp(in);
  config["apps"] = std::move(apps);
  return json::serialize(config);
}

}  // namespace qv::edge
