// Reconfiguration: the current container is retained under another name while its
// replacement is created from the new specification; the replacement is kept only once it is
// ready, and any failure on the way puts the retained container back.
#pragma once

#include "docker/docker.hpp"
#include "model/spec.hpp"
#include "projects/lifecycle.hpp"
#include "projects/observation.hpp"
#include "projects/rollback.hpp"
#include "projects/secret_cache.hpp"
#include "storage/storage.hpp"

#include <memory>
#include <string>

namespace qv::agent {

class Reconfiguration {
 public:
  Reconfiguration(std::shared_ptr<docker::Docker> docker, storage::Storage& storage, SecretCache& secrets,
                  Lifecycle& lifecycle, Observation& observation, Rollback& rollback)
      : docker_(std::move(docker)),
        storage_(storage),
        secrets_(secrets),
        lifecycle_(lifecycle),
        observation_(observation),
        rollback_(rollback) {}

  // Returns the new container's identifier.
  awaitable<std::string> reconfigureProject(ProjectSpec spec);

 private:
  awaitable<std::string> replaceContainer(ProjectSpec spec, std::string pinned, boost::json::object old,
                                          bool wasRunning);

  std::shared_ptr<docker::Docker> docker_;
  storage::Storage& storage_;
  SecretCache& secrets_;
  Lifecycle& lifecycle_;
  Observation& observation_;
  Rollback& rollback_;
};

}  // namespace qv::agent
