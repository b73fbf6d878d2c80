/*
 * Creates, restores and deletes a project's backup file. All three functions build the path with
 * the same call, so a backup is found again only with the same directory, project id and backup
 * id. Creating passes the installer's volume export through a sink into the file; restoring reads
 * the file decompressed and hands it to the installer as an archive.
 */
#include "backups/backups.hpp"

#include "docker/engine_util.hpp"
#include "files/backup.hpp"
#include "model/names.hpp"
#include "model/spec.hpp"

namespace qv::agent::backups {

namespace {

// Holds the file by reference, so the file must outlive the sink; createBackup declares it first
// for that reason.
class BackupSink : public ArchiveInstaller::Sink {
 public:
  explicit BackupSink(files::BackupFile& file) : file_(file) {}
  awaitable<void> write(std::string piece) override {
    file_.write(piece);
    co_return;
  }

 private:
  files::BackupFile& file_;
};

}  // namespace

awaitable<std::uint64_t> createBackup(std::shared_ptr<ArchiveInstaller> installer, std::filesystem::path dir,
                                      std::string projectId, std::string backupId, std::uint64_t maxBytes) {
  std::filesystem::path path = files::backupFilePath(dir, projectId, backupId);
  auto container = co_await inspectContainerOrNull(*installer->docker(), names::container(projectId));
  if (!container) throw Error("project not found", 404);
  if (boolAt(*container, {"State", "Running"}))
    throw Error("Stop the project before taking a consistent backup.", 409);
  files::BackupFile file(path, maxBytes);
  BackupSink sink(file);
  co_await installer->exportVolume(projectId, sink);
  // Reached only after the whole export: one that throws skips finish() and leaves the file object
  // to be destroyed unfinished.
  co_return file.finish();
}

awaitable<void> restoreBackup(std::shared_ptr<ArchiveInstaller> installer, std::filesystem::path dir,
                              std::string projectId, std::string backupId) {
  std::filesystem::path path = files::backupFilePath(dir, projectId, backupId);
  files::GunzipFileSource source(path);
  InstallOptions options;
  options.replace = true;
  options.stripVolume = true;
  co_await installer->installArchive(projectId, source, options);
}

void deleteBackup(const std::filesystem::path& dir, std::string_view projectId, std::string_view backupId) {
  std::filesystem::path path = files::backupFilePath(dir, projectId, backupId);
  std::error_code ec;
  // This overload leaves `ec` clear when the file is missing, so only a real failure becomes a
  // 500.
  std::filesystem::remove(path, ec);
  if (ec) throw Error("could not delete the backup: " + ec.message(), 500);
}

}  // namespace qv::agent::backups
