// A project's lifecycle on the container engine: turns a project specification into a
// container with its volume, network, limits and secrets, and starts, stops, restarts, resets
// and deletes it. Mutating calls expect the caller to hold the project's operation lock.
#pragma once

#include "docker/docker.hpp"
#include "model/spec.hpp"
#include "projects/container_config.hpp"
#include "projects/networks.hpp"
#include "projects/rollback.hpp"
#include "projects/secret_cache.hpp"
#include "storage/storage.hpp"

#include <memory>
#include <optional>
#include <string>

namespace qv::agent {

class Lifecycle {
 public:
  Lifecycle(std::shared_ptr<docker::Docker> docker, storage::Storage& storage, SecretCache& secrets,
            EdgeNetworks& networks, Rollback& rollback, CreateOptions options)
      : docker_(std::move(docker)),
        storage_(storage),
        secrets_(secrets),
        networks_(networks),
        rollback_(rollback),
        options_(std::move(options)) {}

  // Returns the container identifier. `pinnedImage` is an image identifier the caller has
  // pulled already (reconfiguration).
  awaitable<std::string> createProject(ProjectSpec spec,
                                       std::optional<std::string> pinnedImage = std::nullopt);
  // `recover` finishes interrupted volume work first.
  awaitable<void> startProject(std::string id, bool recover = true);
  awaitable<void> stopProject(std::string id);
  awaitable<void> restartProject(std::string id);
  awaitable<std::string> resetProject(ProjectSpec spec);
  awaitable<void> destroyProject(std::string id);

 private:
  awaitable<void> startContainer(std::string id, boost::json::object inspect, bool recover);
  awaitable<void> removeProjectData(std::string id);

  std::shared_ptr<docker::Docker> docker_;
  storage::Storage& storage_;
  SecretCache& secrets_;
  EdgeNetworks& networks_;
  Rollback& rollback_;
  CreateOptions options_;
};

}  // namespace qv::agent
