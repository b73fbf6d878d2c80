/*
 * Builds the edge proxy's route objects and replaces the proxy's project routes through Caddy's
 * admin API. The whole route list is serialized once and sent as a single PATCH, so it takes the
 * place of the old list and an empty list clears it. It travels by one of three ways, tried in a
 * fixed order: a local unix socket, a curl run in a helper container that mounts the socket's
 * volume, or plain HTTP to the admin URL. Failures on each way end as an Error, mostly 502, with
 * 504 for a timeout of a direct request.
 */
#include "node/helper.hpp"
#include "node/node.hpp"

#include "qv/error.hpp"
#include "qv/http_client.hpp"
#include "qv/log.hpp"
#include "storage/storage.hpp"

#include <charconv>

namespace qv::agent::node {

namespace bhttp = boost::beast::http;

namespace {

// The path addresses the subroute by its "@id" in Caddy's configuration, so that object has to
// exist before a sync: PATCH replaces a value and does not create one.
constexpr std::string_view kRoutesPath = "/id/quorvelin-projects/handle/0/routes";
constexpr std::string_view kVolumeMount = "/caddy-admin";

// Fills in what both direct ways share: the method, the content type and a 10 second limit. The
// response comes back whatever its status, so the caller has to check for 300 and above; only a
// qv::Error from the client is translated here.
awaitable<http::ClientResponse> patch(http::ClientRequest request) {
  request.method = bhttp::verb::patch;
  request.headers.emplace_back("Content-Type", "application/json");
  request.timeout = std::chrono::seconds(10);
  http::HttpClient client;
  std::string failure;
  try {
    http::ClientResponse response = co_await client.send(std::move(request));
    co_return response;
  } catch (const Error& e) {
    failure = e.message();
  }
  // The message text alone tells a timeout from other failures, so 504 depends on the client's
  // wording containing "timed out".
  if (failure.find("timed out") != std::string::npos) throw Error("Caddy request timed out", 504);
  throw Error("Caddy sync failed: " + failure, 502);
}

}  // namespace

json::object caddyRoute(const std::string& hostname, const std::string& target, int port,
                        const std::string& upstreamTls) {
  json::object proxy{{"handler", "reverse_proxy"},
                     {"upstreams", json::array{json::object{{"dial", target + ":" + std::to_string(port)}}}}};
  // An empty name leaves the transport out, and Caddy then speaks plain HTTP to the upstream.
  // Otherwise the name is both sent in the TLS handshake and checked against the certificate.
  if (!upstreamTls.empty())
    proxy["transport"] = {{"protocol", "http"}, {"tls", {{"server_name", upstreamTls}}}};
  return {{"match", json::array{json::object{{"host", json::array{hostname}}}}},
          {"handle", json::array{proxy}}};
}

// The container needs no network because it reaches Caddy through the socket file on the mounted
// volume. Its 120 second sleep outlasts curl's 10 second limit and ends the container if nobody
// removes it.
json::object caddyHelperBody(const std::string& image, const std::string& volume) {
  json::object mount{{"Type", "volume"}, {"Source", volume}, {"Target", kVolumeMount}};
  json::object host{{"NetworkMode", "none"},
                    {"CapDrop", json::array{"ALL"}},
                    {"ReadonlyRootfs", true},
                    {"SecurityOpt", json::array{"no-new-privileges"}},
                    {"Mounts", json::array{std::move(mount)}}};
  return {{"Image", image},
          {"Entrypoint", json::array{"sleep", "120"}},
          {"Labels", {{"quorvelin.role", "caddy-routes"}}},
          {"HostConfig", std::move(host)}};
}

awaitable<void> NodeOperations::syncCaddyRoutes(json::array routes) {
  const NodeSettings& s = settings_;
  std::string body = json::serialize(routes);
  if (!s.caddyAdminSocket.empty()) {
    http::ClientRequest request;
    request.url = kRoutesPath;
    request.unixSocket = s.caddyAdminSocket;
    // Caddy takes admin requests on a socket only with an empty Host, as a URI without a host has.
    request.headers.emplace_back("Host", "");
    request.body = std::move(body);
    http::ClientResponse response = co_await patch(std::move(request));
    if (response.status >= 300)
      throw Error("Caddy sync failed (" + std::to_string(response.status) + ")", 502);
    co_return;
  }
  // This stands after the socket branch and before the other two, so production accepts the socket
  // and nothing else.
  if (s.production) throw Error("CADDY_ADMIN_SOCKET is required in production", 500);
  if (!s.caddyAdminVolume.empty()) {
    co_await patchThroughContainer(std::move(body));
    co_return;
  }
  http::ClientRequest request;
  request.url = s.caddyAdminUrl + std::string(kRoutesPath);
  request.body = std::move(body);
  http::ClientResponse response = co_await patch(std::move(request));
  if (response.status >= 300)
    throw Error(
        "caddy sync failed (" + std::to_string(response.status) + "): " + response.body.substr(0, 200), 502);
}

// The admin socket sits on a volume only containers reach; the routes go on curl's standard input.
awaitable<void> NodeOperations::patchThroughContainer(std::string body) {
  std::string image = co_await storage_->agentImage();
  co_await storage_->images().ensure(image);
  docker::ExecOptions exec;
  std::string socket = std::string(kVolumeMount) + "/" + std::string(kCaddyVolumeSocket);
  // "Host;" with a semicolon is curl's way to send a header with an empty value. Discarding the
  // body and writing only the status code leaves standard output as bare digits, such as "200".
  // The localhost URL only supplies the path, as the connection goes to the socket.
  exec.cmd = {"curl",
              "-sS",
              "--max-time",
              "10",
              "--unix-socket",
              socket,
              "-X",
              "PATCH",
              "-H",
              "Host;",
              "-H",
              "Content-Type: application/json",
              "--data-binary",
              "@-",
              "-o",
              "/dev/null",
              "-w",
              "%{http_code}",
              "http://localhost" + std::string(kRoutesPath)};
  docker::ExecResult result =
      co_await runOneShot(*storage_->docker(), caddyHelperBody(image, settings_.caddyAdminVolume),
                          std::move(exec), std::move(body));
  // Output without leading digits leaves this at 0, which the range check below refuses. Both
  // checks are needed, since curl exits with 0 even when the server answers 400 or 500.
  int status = 0;
  std::from_chars(result.out.data(), result.out.data() + result.out.size(), status);
  if (result.exitCode == 0 && status >= 200 && status < 300) co_return;
  qv::log::line("node", "caddy route helper exited with " + std::to_string(result.exitCode) + ", status " +
                            result.out.substr(0, 16) + ": " + result.err.substr(0, 400));
  throw Error("Local Caddy route update failed", 502);
}

}  // namespace qv::agent::node
