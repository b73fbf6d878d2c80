// The Windows edition carries neither libminiupnpc nor libnatpmp yet: it finds no UPnP gateway
// and no NAT-PMP gateway, so a mapping fails with the router's own messages.
#ifdef _WIN32
#include "qv/error.hpp"
#include "router/natpmp.hpp"
#include "router/upnp.hpp"

namespace qv::router {

std::shared_ptr<upnp::Gateway> upnp::search(int, bool) {
  return nullptr;
}

awaitable<std::unique_ptr<natpmp::Session>> natpmp::open() {
  throw Error("NAT-PMP is not available in this build");
  co_return nullptr;
}

}  // namespace qv::router
#endif
