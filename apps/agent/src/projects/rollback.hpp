// The rollback of a reconfiguration: a container retained as qv-<id>-previous-running or
// -previous-stopped is put back under its name, with the data snapshot, the volume layout and
// the secrets it had. Runs after a failed replacement, and before any later operation.
#pragma once

#include "docker/docker.hpp"
#include "projects/secret_cache.hpp"
#include "storage/storage.hpp"

#include <memory>
#include <string>

namespace qv::agent {

class Rollback {
 public:
  Rollback(std::shared_ptr<docker::Docker> docker, storage::Storage& storage, SecretCache& secrets)
      : docker_(std::move(docker)), storage_(storage), secrets_(secrets) {}

  // Restores a retained container of `id`, if there is one.
  awaitable<void> recoverReconfiguration(std::string id);

 private:
  awaitable<void> restoreRetained(std::string id, boost::json::object retained, bool running);

  std::shared_ptr<docker::Docker> docker_;
  storage::Storage& storage_;
  SecretCache& secrets_;
};

}  // namespace qv::agent
