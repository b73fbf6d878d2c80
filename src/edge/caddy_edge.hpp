// The HTTPS edge (edge.hpp) as this build runs it: Caddy under the program's own worker process
// ("--https-worker"), installed from a pinned, digest-checked archive into tls/ below the data
// directory, configured by a generated tls/caddy.json, listening only on 127.0.0.1:18743
// behind a PROXY-line listener wrapper.
#pragma once

#include "edge/edge.hpp"
#include "qv/async.hpp"
#include "relay/relay.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::http {
class HttpClient;
}

namespace qv::edge {

inline constexpr std::uint16_t kEdgePort = 18743;
inline constexpr std::string_view kBadHostName = "Enter a public IP address or a fully qualified domain.";
inline constexpr std::string_view kUnpackFailed = "Could not unpack the HTTPS runtime.";
inline constexpr std::string_view kStartFailed =
    "HTTPS could not start. Inspect tls/https.log in the installation directory.";
inline constexpr std::string_view kNoPinnedRuntime =
    "This build has no pinned HTTPS runtime for this system. Rebuild it with the runtime archive's "
    "SHA-256 digest set.";
inline constexpr std::string_view kNoIpCertificates =
    "This build's HTTPS runtime cannot get certificates for IP addresses. Use a fully qualified domain.";

// Starts the edge with `client` for the runtime's download and `workerProgram` run as the
// worker ("--https-worker"; empty: this program). Fails with qv::Error carrying the user's message.
awaitable<std::unique_ptr<Handle>> startCaddyEdge(StartRequest request, http::HttpClient& client,
                                                  std::filesystem::path workerProgram = {});

// What tls/caddy.json is made of.
struct ConfigInput {
  std::string hostName;
  std::vector<relay::Cidr> sources;
  std::filesystem::path tlsDir;  // absolute
  std::uint16_t dashboardPort = 0;
  std::string edgeKey;
  std::string acmeDirectory;
  std::optional<std::filesystem::path> trustedRoots;  // extra roots Caddy trusts for the ACME server
};
std::string caddyConfig(const ConfigInput& input);

// Let's Encrypt's production directory, or the test build's QUORVELIN_TEST_ACME_DIRECTORY.
std::string acmeDirectory();

// probeCertificate (edge.hpp) against any loopback port, within any limit.
awaitable<bool> probeCertificate(std::string hostName, std::uint16_t port, std::chrono::milliseconds limit);

}  // namespace qv::edge
