// Bringing the engine back in line with what the agent expects: at start, the volume work,
// reconfigurations and snapshots a crash interrupted; while running, the secret files that
// every container start empties.
#pragma once

#include "docker/docker.hpp"
#include "projects/rollback.hpp"
#include "projects/secret_cache.hpp"
#include "storage/storage.hpp"

#include <memory>

namespace qv::agent {

class Reconciler {
 public:
  Reconciler(std::shared_ptr<docker::Docker> docker, storage::Storage& storage, SecretCache& secrets,
             Rollback& rollback)
      : docker_(std::move(docker)), storage_(storage), secrets_(secrets), rollback_(rollback) {}

  // Before the API accepts requests.
  awaitable<void> recoverInterruptedOperations();
  // Redelivers cached secrets into every running project container that needs them; one
  // container's failure is logged and the rest go on.
  awaitable<void> reconcileSecrets();

 private:
  std::shared_ptr<docker::Docker> docker_;
  storage::Storage& storage_;
  SecretCache& secrets_;
  Rollback& rollback_;
};

}  // namespace qv::agent
