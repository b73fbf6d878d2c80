// Backup files of project volumes on the workload host's disk, written from the volume export
// and restored through the archive installation.
#pragma once

#include "backups/installer.hpp"

#include <cstdint>
#include <filesystem>
#include <string>

namespace qv::agent::backups {

// The project must exist and be stopped. Returns the compressed size; no file remains on failure.
awaitable<std::uint64_t> createBackup(std::shared_ptr<ArchiveInstaller> installer, std::filesystem::path dir,
                                      std::string projectId, std::string backupId, std::uint64_t maxBytes);
// Replaces the volume's content with the backup's; the caller stops and starts the project.
awaitable<void> restoreBackup(std::shared_ptr<ArchiveInstaller> installer, std::filesystem::path dir,
                              std::string projectId, std::string backupId);
// A missing file is no error.
void deleteBackup(const std::filesystem::path& dir, std::string_view projectId, std::string_view backupId);

}  // namespace qv::agent::backups
