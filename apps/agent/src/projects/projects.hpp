// The project layer put together: its state (the secret cache and the project storage) and its
// services, each built once with the dependencies it names. The agent builds one at start;
// the engine tests build their own.
#pragma once

#include "docker/docker.hpp"
#include "model/config.hpp"
#include "projects/access.hpp"
#include "projects/lifecycle.hpp"
#include "projects/networks.hpp"
#include "projects/observation.hpp"
#include "projects/reconciliation.hpp"
#include "projects/reconfiguration.hpp"
#include "projects/rollback.hpp"
#include "projects/secret_cache.hpp"
#include "storage/storage.hpp"

#include <memory>

namespace qv::agent {

struct Projects {
  Projects(const AgentConfig& config, std::shared_ptr<docker::Docker> docker)
      : secrets(config.stateDir, config.token),
        storage(config, docker),
        networks(docker, config.caddyContainer, config.workloadNetwork),
        rollback(docker, storage, secrets),
        lifecycle(docker, storage, secrets, networks, rollback,
                  CreateOptions{config.publicBindIp, config.production}),
        observation(docker, storage),
        reconfiguration(docker, storage, secrets, lifecycle, observation, rollback),
        access(docker, storage, config.sshImage, config.publicBindIp),
        reconciler(docker, storage, secrets, rollback) {}
  Projects(const Projects&) = delete;
  Projects& operator=(const Projects&) = delete;

  SecretCache secrets;
  storage::Storage storage;
  EdgeNetworks networks;
  Rollback rollback;
  Lifecycle lifecycle;
  Observation observation;
  Reconfiguration reconfiguration;
  Access access;
  Reconciler reconciler;
};

}  // namespace qv::agent
