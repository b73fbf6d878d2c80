// Whole trees entering a project volume: the archive is written into a staging volume first,
// the current data is journaled into an undo volume, and only then is the project data
// replaced. Whatever stops an installation part way, the journal lets the next installation,
// project start or agent start put the original data back.
#pragma once

#include "docker/docker.hpp"
#include "projects/lifecycle.hpp"
#include "projects/observation.hpp"
#include "storage/storage.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qv::agent::backups {

struct InstallOptions {
  // Empty the volume (or the file browser's files) before writing instead of merging.
  bool replace = false;
  // The archive is a volume export ("vol/..." entries).
  bool stripVolume = false;
  std::optional<int> storageGb;
  // The archive is the volume's own export (a backup): its symbolic links are kept as they are.
  bool ownArchive = false;
  // Set for a Git deployment: the relative paths it writes (the new manifest).
  std::optional<std::vector<std::string>> sourceFiles;
};

// A small body held in memory (a manifest, an edited file) as an upload.
class BytesSource : public ByteSource {
 public:
  explicit BytesSource(std::string bytes) : bytes_(std::move(bytes)) {}
  awaitable<std::optional<std::string>> read() override {
    if (done_) co_return std::nullopt;
    done_ = true;
    co_return std::move(bytes_);
  }

 private:
  std::string bytes_;
  bool done_ = false;
};

// An archive that must arrive whole and pass its checks before it can be read (a zip upload):
// the installation waits for it beside its first steps, which touch no data, and a failure of
// it ends the installation before anything is journaled.
class PendingArchive {
 public:
  virtual ~PendingArchive() = default;
  virtual awaitable<void> arrive() = 0;
  // The change is kept; what is left is clean-up, which the uploader need not wait for.
  virtual awaitable<void> committed() { co_return; }
};

class ArchiveInstaller : public storage::ArchiveRecovery {
 public:
  // The project services and the storage outlive this object (the storage holds it for
  // recovery).
  ArchiveInstaller(Lifecycle& lifecycle, Observation& observation, storage::Storage& storage,
                   std::shared_ptr<docker::Docker> docker)
      : lifecycle_(lifecycle), observation_(observation), storage_(storage), docker_(std::move(docker)) {}

  awaitable<void> installArchive(std::string id, ByteSource& tar, InstallOptions options);
  // As above, reading `tar` only once `pending` has arrived.
  awaitable<void> installArchive(std::string id, ByteSource& tar, InstallOptions options,
                                 PendingArchive& pending);
  awaitable<void> recoverArchive(std::string id) override;

  // Streams the volume's export tar ("vol/...") into `sink` piece by piece.
  class Sink {
   public:
    virtual ~Sink() = default;
    virtual awaitable<void> write(std::string piece) = 0;
  };
  awaitable<void> exportVolume(std::string id, Sink& sink);

  std::shared_ptr<docker::Docker> docker() const { return docker_; }

  struct Plan;

 private:
  awaitable<void> prepareLive(std::shared_ptr<Plan> plan);
  awaitable<void> startLive(Plan& plan);
  awaitable<void> install(std::string id, ByteSource& tar, InstallOptions options, PendingArchive* pending);
  awaitable<void> startDirect(std::shared_ptr<Plan> plan, PendingArchive* pending);
  awaitable<void> prepareJournaled(std::shared_ptr<Plan> plan);
  awaitable<void> journal(Plan& plan, bool clear);
  awaitable<void> dropJournal(Plan& plan);
  awaitable<void> installDirect(std::shared_ptr<Plan> plan, ByteSource& tar, PendingArchive* pending);
  awaitable<void> removeLive(std::shared_ptr<Plan> plan);
  awaitable<void> runStaged(Plan& plan, ByteSource& tar);
  awaitable<void> prepareStage(Plan& plan, storage::VolumeHelper& stage, storage::VolumeHelper& live);
  awaitable<void> fillStage(Plan& plan, storage::VolumeHelper& stage, ByteSource& tar);
  awaitable<void> commit(Plan& plan, storage::VolumeHelper& live);
  awaitable<void> pruneManifest(const std::vector<std::string>& sourceFiles, storage::VolumeHelper& stage);
  awaitable<void> arrangeRestoredLayout(Plan& plan, storage::VolumeHelper& stage);
  awaitable<void> finishUndo(std::string id, bool committed);
  awaitable<void> removeUndoVolume(std::string id);
  awaitable<void> rollBack(std::string id, storage::VolumeHelper& helper);
  awaitable<storage::HelperOptions> exportSource(std::string id);

  Lifecycle& lifecycle_;
  Observation& observation_;
  storage::Storage& storage_;
  std::shared_ptr<docker::Docker> docker_;
};

}  // namespace qv::agent::backups
