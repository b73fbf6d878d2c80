// The router client behind makeRouter(): its own time limits, which tests shorten.
#pragma once

#include "router/router.hpp"

#include <chrono>

namespace qv::router {

struct Timing {
  std::chrono::steady_clock::duration search = std::chrono::seconds(3);
  std::chrono::steady_clock::duration ownership = std::chrono::seconds(4);
  std::chrono::steady_clock::duration probe = std::chrono::seconds(2);
  std::chrono::steady_clock::duration releaseWait = std::chrono::seconds(5);
  std::chrono::steady_clock::duration clientRefresh = std::chrono::seconds(45);  // NAT-PMP and PCP
};

// Mappings, pinholes and the 180 s lease every one of them has.
constexpr int kLeaseSeconds = 180;

std::shared_ptr<Router> makeRouter(Timing timing);

}  // namespace qv::router
