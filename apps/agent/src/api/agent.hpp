// The agent's service: start-up in order (configuration, routes, the workload network, the edge
// container, recovery of interrupted operations), then listening and the background loops.
#pragma once

#include "model/config.hpp"
#include "qv/async.hpp"

namespace qv::agent {

// Runs until the listener fails (1) or SIGTERM/SIGINT has stopped it gracefully (0).
awaitable<int> runAgent(AgentConfig config);

}  // namespace qv::agent
