/*
 * Writes a stopped project's volume to a backup file, installs such a file back into the volume,
 * and deletes it. The three functions build the path from directory, project id and backup id
 * through files::backupFilePath, so they agree on where a backup lies. While a backup is taken,
 * the export flows piece by piece through BackupSink, which checks it and passes it on to the
 * file.
 */
#include "backups/backups.hpp"

#include "docker/engine_util.hpp"
#include "files/archive.hpp"
#include "files/backup.hpp"
#include "model/names.hpp"
#include "model/spec.hpp"

#include <limits>

namespace qv::agent::backups {

namespace {

// A backup that was taken must restore: the export passes the checks of a restore (its links
// included) on its way into the file, and a refusal names what would have failed.
class BackupSink : public ArchiveInstaller::Sink {
 public:
  explicit BackupSink(files::BackupFile& file) : file_(file), check_(restoreChecks()) {}
  awaitable<void> write(std::string piece) override {
    // Checking comes first: a piece that makes the checker throw is not written, and the exception
    // ends the export.
    check_.feed(piece);  // the checked copy itself is not needed
    file_.write(piece);
    co_return;
  }

 private:
  static files::TarCheckOptions restoreChecks() {
    // Size and entry count are left unlimited here because the file has its own bound, the
    // `maxBytes` given to BackupFile.
    files::TarCheckOptions options{.stripVolume = true,
                                   .limit = std::numeric_limits<std::uint64_t>::max(),
                                   .maxEntries = std::numeric_limits<std::uint64_t>::max()};
    options.ownLinks = true;
    return options;
  }
  files::BackupFile& file_;
  files::TarChecker check_;
};

}  // namespace

awaitable<std::uint64_t> createBackup(std::shared_ptr<ArchiveInstaller> installer, std::filesystem::path dir,
                                      std::string projectId, std::string backupId, std::uint64_t maxBytes) {
  std::filesystem::path path = files::backupFilePath(dir, projectId, backupId);
  auto container = co_await inspectContainerOrNull(*installer->docker(), names::container(projectId));
  if (!container) throw Error("project not found", 404);
  // A running project could change its files halfway through the export. This is tested before the
  // BackupFile is created.
  if (boolAt(*container, {"State", "Running"}))
    throw Error("Stop the project before taking a consistent backup.", 409);
  files::BackupFile file(path, maxBytes);
  BackupSink sink(file);
  co_await installer->exportVolume(projectId, sink);
  // Reached only when the whole export has passed; an exception skips finish().
  co_return file.finish();
}

awaitable<void> restoreBackup(std::shared_ptr<ArchiveInstaller> installer, std::filesystem::path dir,
                              std::string projectId, std::string backupId) {
  std::filesystem::path path = files::backupFilePath(dir, projectId, backupId);
  files::GunzipFileSource source(path);
  InstallOptions options;
  options.replace = true;
  // Matches the stripVolume setting under which BackupSink checked the archive.
  options.stripVolume = true;
  options.ownArchive = true;
  co_await installer->installArchive(projectId, source, options);
}

void deleteBackup(const std::filesystem::path& dir, std::string_view projectId, std::string_view backupId) {
  std::filesystem::path path = files::backupFilePath(dir, projectId, backupId);
  std::error_code ec;
  // Removing a file that does not exist returns false without setting `ec`, so deleting twice
  // succeeds.
  std::filesystem::remove(path, ec);
  if (ec) throw Error("could not delete the backup: " + ec.message(), 500);
}

}  // namespace qv::agent::backups
