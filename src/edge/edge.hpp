// The HTTPS edge in front of a published dashboard: a worker process running Caddy on
// 127.0.0.1:18743 with an ACME certificate for the publication's host name. Publications reach
// it only through this interface, so tests and builds without the edge runtime can stand in.
#pragma once

#include "qv/async.hpp"
#include "relay/relay.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace qv::edge {

struct StartRequest {
  std::string hostName;              // public IP address or fully qualified domain
  std::vector<relay::Cidr> sources;  // empty: any client
  std::filesystem::path dataDir;
  std::uint16_t dashboardPort = 0;
  std::string edgeKey;  // the text of edge.key, sent to the dashboard with every proxied request
};

// A running edge worker, owned by the running dashboard publication.
class Handle {
 public:
  virtual ~Handle() = default;
  virtual bool hasExited() = 0;  // never blocks
  // Ends the worker, waiting for it a bounded time.
  virtual awaitable<void> stop() = 0;
};

class Edge {
 public:
  virtual ~Edge() = default;
  // Fails with qv::Error carrying the user's message.
  virtual awaitable<std::unique_ptr<Handle>> start(StartRequest request) = 0;
};

// The edge of this build.
std::shared_ptr<Edge> makeEdge();

// The monitor's certificate probe: whether the edge on 127.0.0.1:18743 serves `hostName` with a
// certificate that chains to a publicly trusted root. It sends its own PROXY line first, then
// runs a verified TLS handshake, all within 3 seconds.
awaitable<bool> probeCertificate(std::string hostName);

}  // namespace qv::edge
