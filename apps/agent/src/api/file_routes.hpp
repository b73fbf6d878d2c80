// Routes that move data in and out of project volumes: volume export and import, backups,
// zip uploads.
#pragma once

#include "api/pipeline.hpp"
#include "backups/browser.hpp"
#include "backups/installer.hpp"

#include <filesystem>
#include <memory>

namespace qv::agent {

// `backupsDir` holds the backup files on the workload host; `uploadsDir` the zip uploads in flight.
void addFileRoutes(Api& api, std::shared_ptr<backups::ArchiveInstaller> installer,
                   std::shared_ptr<backups::FileBrowser> browser, std::filesystem::path backupsDir,
                   std::filesystem::path uploadsDir);

}  // namespace qv::agent
