// The health answer every edition serves, which tells whether the container engine answers, and
// the local edition's routes: the identity proof, the transport report, the template catalog and
// resolve.
#pragma once

#include "api/pipeline.hpp"
#include "docker/docker.hpp"

#include <chrono>
#include <memory>
#include <string_view>

namespace qv::agent {

struct LocalSettings {
  std::string credential;
  std::string transport;  // reported verbatim
  std::string arch;       // the processor, as uname -m names it
};

inline constexpr std::string_view kEngineNotAnswering = "The container engine is not answering.";

// GET /health: 200 {"ok":true,...} while the engine answers a ping, else 503 with ok false and
// kEngineNotAnswering. A verdict stands for `verdictLife`: /health is polled (and benchmarked),
// so the engine is not asked on every call.
void addHealthRoute(Api& api, std::shared_ptr<docker::Docker> docker,
                    std::chrono::milliseconds verdictLife = std::chrono::seconds(2));
void addLocalRoutes(Api& api, LocalSettings settings);

}  // namespace qv::agent
