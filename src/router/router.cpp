#include "router/router.hpp"

#include "qv/error.hpp"

namespace qv::router {

namespace {

// Stands in until this build carries a router client.
class Unavailable final : public Router {
 public:
  awaitable<std::unique_ptr<Lease>> map(MapRequest) override {
    throw Error("Automatic router mapping is not available in this build.");
    co_return nullptr;
  }
};

}  // namespace

std::shared_ptr<Router> makeRouter() {
  return std::make_shared<Unavailable>();
}

}  // namespace qv::router
