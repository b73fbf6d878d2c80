// Time limits of engine calls, by kind, in one place. A call past its limit is cancelled and
// fails with a 504 Error; streams are bounded only until the engine's answer starts, never
// while data flows.
#pragma once

#include "docker/docker.hpp"

#include <chrono>
#include <memory>
#include <string>

namespace qv::agent::docker {

struct CallLimits {
  std::chrono::milliseconds connect = std::chrono::seconds(5);   // reaching the engine's socket
  std::chrono::milliseconds ping = std::chrono::seconds(2);      // the health answer waits on it
  std::chrono::milliseconds inspect = std::chrono::seconds(15);  // version, info, inspections, lists
  std::chrono::milliseconds change = std::chrono::seconds(60);   // create, start, remove, volumes, networks
  std::chrono::milliseconds stopMargin =
      std::chrono::seconds(30);                               // stop, restart: the grace period plus this
  std::chrono::milliseconds usage = std::chrono::minutes(5);  // disk usage walks every volume
  std::chrono::milliseconds streamStart = std::chrono::seconds(30);  // logs, stats, archives, exec, wait
  std::chrono::milliseconds transfer = std::chrono::minutes(30);     // image pulls and builds
  std::chrono::milliseconds execExit = std::chrono::seconds(30);     // an exec's exit code after its output
};

// As connectDocker(socketPath), with other limits (tests use short ones).
std::shared_ptr<Docker> connectDocker(std::string socketPath, CallLimits limits);

}  // namespace qv::agent::docker
