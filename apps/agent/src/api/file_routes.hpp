// Routes that move data in and out of project volumes: volume export and import, backups,
// zip uploads.
#pragma once

#include "api/pipeline.hpp"
#include "docker/docker.hpp"
#include "projects/engine.hpp"

#include <memory>

namespace qv::agent {

void addFileRoutes(Api& api, std::shared_ptr<ProjectEngine> engine, std::shared_ptr<docker::Docker> docker);

}  // namespace qv::agent
