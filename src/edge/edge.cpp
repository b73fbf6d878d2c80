#include "edge/edge.hpp"

#include "qv/error.hpp"

namespace qv::edge {

namespace {

// Stands in until this build carries the edge runtime.
class Unavailable final : public Edge {
 public:
  awaitable<std::unique_ptr<Handle>> start(StartRequest) override {
    throw Error("HTTPS publishing is not available in this build.");
    co_return nullptr;
  }
};

}  // namespace

std::shared_ptr<Edge> makeEdge() {
  return std::make_shared<Unavailable>();
}

}  // namespace qv::edge
