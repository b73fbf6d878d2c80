#include "edge/edge.hpp"

#include "edge/caddy_edge.hpp"
#include "qv/http_client.hpp"

namespace qv::edge {

namespace {

class CaddyEdge final : public Edge {
 public:
  awaitable<std::unique_ptr<Handle>> start(StartRequest request) override {
    auto handle = co_await startCaddyEdge(std::move(request), client_);
    co_return handle;
  }

 private:
  http::HttpClient client_;
};

}  // namespace

std::shared_ptr<Edge> makeEdge() {
  return std::make_shared<CaddyEdge>();
}

awaitable<bool> probeCertificate(std::string hostName) {
  auto trusted = co_await probeCertificate(std::move(hostName), kEdgePort, std::chrono::seconds(3));
  co_return trusted;
}

}  // namespace qv::edge
