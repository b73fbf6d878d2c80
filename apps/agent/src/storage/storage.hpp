// Project storage: quota-backed engine volumes (an XFS project quota per project in
// production, plain engine volumes otherwise), the storage self-test, the deployment snapshot
// that protects data during a reconfiguration, the file-browser layout, and the recovery of
// interrupted volume work. All work inside volumes runs in helper containers.
#pragma once

#include "docker/docker.hpp"
#include "model/config.hpp"
#include "storage/helper.hpp"
#include "storage/layout.hpp"

#include <boost/json.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace qv::agent::storage {

// Finishes an interrupted archive installation of a project: implemented by the backups layer
// above and handed to Storage at start-up.
class ArchiveRecovery {
 public:
  virtual ~ArchiveRecovery() = default;
  virtual awaitable<void> recoverArchive(std::string id) = 0;
};

// Told just before a volume's layout starts to change, so a rollback knows to undo it.
class MigrationListener {
 public:
  virtual ~MigrationListener() = default;
  virtual void migrationStarting() = 0;
};

using Labels = std::map<std::string, std::string>;

class Storage {
 public:
  Storage(const AgentConfig& config, std::shared_ptr<docker::Docker> docker);

  // `id` names the volume qv-vol-<id> and its tree; derived identifiers ("<id>-reconfigure",
  // "<id>-undo", ...) work the same way. Sizes are whole GiB from 1 to 2000.
  awaitable<void> ensureQuotaVolume(std::string id, int sizeGb, Labels labels = {});
  // Releases the quota storage; the caller removes the engine volume first.
  awaitable<void> deleteQuotaVolume(std::string id);
  // Null outside production mode and while the self-test passes.
  awaitable<std::optional<std::string>> provisioningError();
  // Whether volumes are quota-backed, so a project's size is enforced (production mode).
  bool enforcesQuotas() const { return production_; }

  awaitable<void> snapshotReplacement(std::string id, int sizeGb);
  awaitable<void> finishReplacement(std::string id, bool restore, bool subpaths = false);

  // `previous` is the inspected container being replaced (reconfiguration), if any.
  awaitable<void> prepareFileBrowser(std::string id,
                                     std::optional<boost::json::object> previous = std::nullopt,
                                     MigrationListener* onMigration = nullptr);
  awaitable<void> undoFileBrowserMigration(std::string id);
  // The layout's mounts for the project container (files at /srv, database at /database,
  // config at /config), or its files alone at `target` (SSH sidecar, file operations). Engines
  // older than API 1.45 ignore a volume subpath, so there the subdirectories of the volume's
  // host directory are bound instead, once the layout holds no link that the engine would
  // follow out of the volume; a volume without such a directory is refused.
  awaitable<boost::json::array> fileBrowserMounts(std::string id);
  awaitable<boost::json::object> fileBrowserFilesMount(std::string id, std::string target);
  // A container whose layout directories are bound: checked again before the engine starts it,
  // since every start resolves the bound paths anew.
  awaitable<void> checkBoundLayout(boost::json::object inspect);

  awaitable<void> recoverVolume(std::string id);
  awaitable<void> recoverVolumeOperations();

  // Called by recoverVolume before its own work and for every undo volume at start; until it
  // is set, interrupted archive installations are left as they are.
  void setArchiveRecovery(std::shared_ptr<ArchiveRecovery> recovery);
  Images& images() { return images_; }
  // The image helper containers run: the configured one, the node controller's, or the agent's own.
  awaitable<std::string> agentImage();
  // POST /control/<operation> on the node controller; "Node controller rejected <operation>".
  awaitable<boost::json::value> nodeControl(std::string operation, boost::json::value payload);
  bool delegates() const { return !nodeControlSocket_.empty(); }
  std::shared_ptr<docker::Docker> docker() const { return docker_; }

  // A container of the File Browser image that keeps /srv, /database and /config in separate
  // volumes (made before the layout existed).
  static bool isLegacyFileBrowser(const boost::json::object& inspect);
  // The named volume an inspected container mounts at `target`, if any.
  static std::optional<std::string> mountedVolume(const boost::json::object& inspect,
                                                  std::string_view target);

 private:
  awaitable<void> runQuotaHelper(std::string script, std::vector<std::string> env);
  awaitable<void> runSelfTest();
  awaitable<void> probeVolume(std::string image, std::string volume);
  awaitable<void> convertLegacy(std::string id, boost::json::object previous, MigrationListener* onMigration);
  awaitable<bool> volumeExists(std::string name);
  awaitable<LayoutSource> layoutSource(std::string id);
  awaitable<void> requirePlainLayout(std::string id);

  bool production_;
  std::filesystem::path root_;
  std::string nodeControlSocket_;
  std::shared_ptr<docker::Docker> docker_;
  Images images_;
  std::shared_ptr<ArchiveRecovery> archiveRecovery_;

  std::mutex imageMutex_;
  std::string agentImage_;

  AsyncMutex selfTestLock_;
  bool selfTestDone_ = false;
  std::optional<std::string> selfTestResult_;
  std::chrono::steady_clock::time_point nextSelfTest_;
};

// The quota helper's create body: the agent's image running `sh -ec <script>` with `env`,
// no network, only the capabilities quota work needs, and the storage root's two trees bound
// at /storage and /quota-ids.
boost::json::object buildQuotaHelperBody(const std::string& image, const std::filesystem::path& root,
                                         const std::string& script, const std::vector<std::string>& env);

}  // namespace qv::agent::storage
