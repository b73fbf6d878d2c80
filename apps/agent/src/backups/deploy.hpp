// Git deployment: a shallow clone of one branch, packed and installed into the project volume
// with the deployment manifest, so a redeployment removes what the repository no longer has.
#pragma once

#include "backups/installer.hpp"

#include <chrono>
#include <cstddef>
#include <string>

namespace qv::agent::backups {

struct GitDeployRequest {
  std::string repoUrl;
  std::string branch;
  std::string volumePath;
  std::string token;  // empty: a public repository
};

// 400 with the field's message for a body that does not fit.
GitDeployRequest parseGitDeployRequest(const json::value& body);

// Clones into `dir` (which must not exist yet); a failure or the time limit gives the 400
// clone message with the token redacted.
awaitable<void> cloneRepository(const GitDeployRequest& request, std::filesystem::path dir,
                                std::chrono::seconds limit = std::chrono::seconds(120));

// Returns the number of files deployed.
awaitable<std::size_t> gitDeploy(std::shared_ptr<ArchiveInstaller> installer, std::string projectId,
                                 GitDeployRequest request);

}  // namespace qv::agent::backups
