// The agent's service: start-up in order (configuration, routes, the workload network, the edge
// container, recovery of interrupted operations), then listening and the background loops.
#pragma once

#include "model/config.hpp"
#include "qv/async.hpp"

namespace qv::agent {

// Runs until the listener fails; returns the process exit code.
awaitable<int> runAgent(AgentConfig config);

}  // namespace qv::agent
