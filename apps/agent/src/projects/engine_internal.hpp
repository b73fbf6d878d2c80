// Private to the project services' implementation files: ownership, secret delivery and the
// cache keys a reconfiguration keeps for its rollback.
#pragma once

#include "docker/docker.hpp"
#include "model/spec.hpp"

#include <boost/json.hpp>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

namespace qv::agent {

// "Container ownership mismatch" unless the container's quorvelin.project label is `id`: a
// container with the expected name is never reused, replaced or restored otherwise.
void checkOwnership(const boost::json::object& inspect, std::string_view id);

// Installs the project's secret file into the running container's tmpfs.
awaitable<void> deliverSecrets(docker::Docker& docker, std::string container, SecretMap secrets);

// Cache keys of a reconfiguration in flight: the secrets of the container it replaces, and the
// mark that the volume layout changed.
inline std::string previousSecretsKey(std::string_view id) {
  return std::string(id) + "-previous";
}
inline std::string layoutChangeKey(std::string_view id) {
  return std::string(id) + "-previous-layout";
}

inline std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

inline std::int64_t mib(double bytes) {
  return std::llround(bytes / (1024.0 * 1024.0));
}

}  // namespace qv::agent
