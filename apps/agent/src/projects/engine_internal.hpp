// Private to the engine's implementation files.
#pragma once

#include <boost/json.hpp>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <string_view>

namespace qv::agent {

// "Container ownership mismatch" unless the container's quorvelin.project label is `id`: a
// container with the expected name is never reused, replaced or restored otherwise.
void checkOwnership(const boost::json::object& inspect, std::string_view id);

inline std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

inline std::int64_t mib(double bytes) {
  return std::llround(bytes / (1024.0 * 1024.0));
}

}  // namespace qv::agent
