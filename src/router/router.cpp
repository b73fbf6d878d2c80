/*
 * Supplies the router client with Timing's default limits.
 */
#include "router/router.hpp"

#include "router/mapper.hpp"

namespace qv::router {

std::shared_ptr<Router> makeRouter() {
  return makeRouter(Timing{});
}

}  // namespace qv::router
