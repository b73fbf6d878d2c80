// Work inside existing project volumes: the deployment snapshot, the file-browser layout and
// the recovery of interrupted transactions.
#include "docker/engine_util.hpp"
#include "model/names.hpp"
#include "model/spec.hpp"
#include "qv/log.hpp"
#include "storage/scripts.hpp"
#include "storage/storage.hpp"

namespace qv::agent::storage {

namespace json = boost::json;

namespace {

// Its value is the identifier of the project a snapshot volume belongs to; finishReplacement
// compares it before it restores from or deletes the volume.
constexpr std::string_view kReconfigureLabel = "quorvelin.reconfigure";
constexpr std::string_view kUndoLabel = "quorvelin.undo";
constexpr std::string_view kStageLabel = "quorvelin.stage";

// Any one of three signs is enough: the preset label, the image label or the configured image. The
// image names are compared by prefix, so every tag of the image matches.
bool isFileBrowserImage(const json::object& inspect) {
  auto fromFileBrowser = [](const std::string& image) {
    return image.starts_with("filebrowser/filebrowser");
  };
  return inspectLabel(inspect, names::kPresetLabel) == "filebrowser" ||
         fromFileBrowser(inspectLabel(inspect, names::kImageLabel)) ||
         fromFileBrowser(stringAt(inspect, {"Config", "Image"}));
}

}  // namespace

// Only a named volume counts. A bind mount at the target is passed over and the result is nullopt,
// as it is when the inspection has no mount list.
std::optional<std::string> Storage::mountedVolume(const json::object& inspect, std::string_view target) {
  const json::value* mounts = inspect.if_contains("Mounts");
  if (!mounts || !mounts->is_array()) return std::nullopt;
  for (const auto& m : mounts->get_array()) {
    const json::object* mount = m.if_object();
    if (!mount || stringAt(*mount, {"Destination"}) != target) continue;
    std::string name = stringAt(*mount, {"Name"});
    if (stringAt(*mount, {"Type"}) == "volume" && !name.empty()) return name;
  }
  return std::nullopt;
}

// Legacy means a File Browser container without the layout label whose files are mounted at /srv.
// What kind of mount it is does not matter here; convertLegacy looks for the state volumes itself.
bool Storage::isLegacyFileBrowser(const json::object& inspect) {
  if (inspectLabel(inspect, names::kLayoutLabel) == "1" || !isFileBrowserImage(inspect)) return false;
  const json::value* mounts = inspect.if_contains("Mounts");
  if (!mounts || !mounts->is_array()) return false;
  for (const auto& m : mounts->get_array()) {
    if (m.is_object() && stringAt(m.get_object(), {"Destination"}) == "/srv") return true;
  }
  return false;
}

awaitable<bool> Storage::volumeExists(std::string name) {
  auto volume = co_await inspectVolumeOrNull(*docker_, name);
  co_return volume.has_value();
}

awaitable<void> Storage::snapshotReplacement(std::string id, int sizeGb) {
  checkProjectId(id);
  std::string snapshot = names::snapshotId(id);
  Labels labels{{std::string(kReconfigureLabel), id}};
  co_await ensureQuotaVolume(snapshot, sizeGb, std::move(labels));
  HelperOptions options{names::volume(id), {{names::volume(snapshot), "/snapshot", false}}};
  // The script creates its completion file last, so a snapshot cut short can be told from a whole
  // one when finishReplacement comes to restore it.
  co_await runInHelper(docker_, images_, std::move(options), snapshotScript());
}

// Ends a replacement either way: with `restore` the snapshot is first copied back, without it the
// snapshot is just dropped. A missing snapshot returns at once, so a call after a finished one
// does nothing.
awaitable<void> Storage::finishReplacement(std::string id, bool restore, bool subpaths) {
  checkProjectId(id);
  std::string snapshot = names::snapshotId(id);
  auto volume = co_await inspectVolumeOrNull(*docker_, names::volume(snapshot));
  if (!volume) co_return;
  if (listLabel(*volume, kReconfigureLabel) != id) throw Error("Unexpected deployment snapshot owner.", 500);
  // A helper would create a missing project volume as a plain one; there is nothing to restore into.
  bool restoring = restore;
  if (restoring) restoring = co_await volumeExists(names::volume(id));
  if (restoring) {
    // The snapshot is mounted read-only, so the restore cannot change the only copy it works from.
    HelperOptions options{names::volume(id), {{names::volume(snapshot), "/snapshot", true}}};
    co_await runInHelper(docker_, images_, std::move(options), restoreSnapshotScript(subpaths));
  }
  // Reached only when the restore succeeded or was not needed. If it throws, the snapshot stays
  // and a later call can restore from it again.
  co_await removeVolumeIfExists(*docker_, names::volume(snapshot));
  co_await deleteQuotaVolume(snapshot);
}

awaitable<void> Storage::prepareFileBrowser(std::string id, std::optional<json::object> previous,
                                            MigrationListener* onMigration) {
  checkProjectId(id);
  if (previous && isLegacyFileBrowser(*previous)) {
    co_await convertLegacy(id, std::move(*previous), onMigration);
    co_return;
  }
  // Named, not a temporary ("name awaited arguments", qv/deadline.hpp).
  HelperOptions options{names::volume(id), {}};
  VolumeHelper helper = co_await VolumeHelper::start(docker_, images_, std::move(options));
  std::exception_ptr failure;
  try {
    // The marker file decides: exit code 0 means the layout is there, and anything else leads to
    // arranging it.
    int hasLayout = co_await helper.exitCode(hasLayoutScript());
    if (hasLayout != 0) {
      // The listener hears of the migration before the first change to the volume, and not at all
      // when the marker is already present.
      if (onMigration) onMigration->migrationStarting();
      co_await helper.mustSucceed(arrangeLayoutScript());
    }
    // Checked on both paths, because the marker alone does not show that the three directories
    // still exist and are not symbolic links.
    co_await helper.mustSucceed(checkLayoutScript());
  } catch (...) {
    failure = std::current_exception();
  }
  co_await helper.remove();
  if (failure) std::rethrow_exception(failure);
}

awaitable<void> Storage::convertLegacy(std::string id, json::object previous,
                                       MigrationListener* onMigration) {
  auto database = mountedVolume(previous, "/database");
  auto config = mountedVolume(previous, "/config");
  // Both state volumes are required before a helper is started, so this failure leaves the project
  // volume untouched.
  if (!database || !config) throw Error("File Browser's original state volume is unavailable.", 500);
  HelperOptions options{names::volume(id),
                        {{*database, "/legacy/database", true}, {*config, "/legacy/config", true}}};
  VolumeHelper helper = co_await VolumeHelper::start(docker_, images_, std::move(options));
  std::exception_ptr failure;
  // Becomes true only after layoutAbsentScript has passed. Without it, a volume that already held
  // a layout would fail that test and then have its existing layout dissolved by the undo below.
  bool converting = false;
  try {
    co_await helper.mustSucceed(layoutAbsentScript());
    if (onMigration) onMigration->migrationStarting();
    converting = true;
    co_await helper.mustSucceed(convertLegacyScript());
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && converting) {
    // A failing undo is only logged, so that the caller gets the conversion's own error, rethrown
    // after the helper is removed.
    try {
      co_await helper.mustSucceed(undoLayoutScript());
    } catch (const std::exception& e) {
      qv::log::line("storage", "undoing the file-browser conversion of " + id + " failed: " + e.what());
    }
  }
  co_await helper.remove();
  if (failure) std::rethrow_exception(failure);
}

// May be called when nothing was migrated: a missing volume returns early, and the script does
// nothing without the layout's files directory.
awaitable<void> Storage::undoFileBrowserMigration(std::string id) {
  checkProjectId(id);
  bool exists = co_await volumeExists(names::volume(id));
  if (!exists) co_return;
  HelperOptions options{names::volume(id), {}};
  co_await runInHelper(docker_, images_, std::move(options), undoLayoutScript());
}

awaitable<void> Storage::recoverVolume(std::string id) {
  checkProjectId(id);
  // The archive recovery runs before the volume's own transaction is looked at, and also when the
  // project volume no longer exists.
  if (archiveRecovery_) co_await archiveRecovery_->recoverArchive(id);
  bool exists = co_await volumeExists(names::volume(id));
  if (!exists) co_return;
  HelperOptions options{names::volume(id), {}};
  co_await runInHelper(docker_, images_, std::move(options), recoverTransactionScript());
}

// Works in three passes: leftover helpers, undo volumes, then stage volumes. Helpers go first
// because one still running could go on changing a volume, and the engine refuses to remove a
// volume that a container uses.
awaitable<void> Storage::recoverVolumeOperations() {
  std::vector<std::string> helperFilter(1, std::string(kHelperLabel) + "=1");
  json::array helpers = co_await docker_->listContainers(helperFilter);
  for (const auto& entry : helpers) {
    if (entry.is_object()) co_await removeContainerIfExists(*docker_, idOf(entry.get_object()));
  }
  // A label filter without "=value" matches the label with any value; the value, a project
  // identifier, is read from each entry.
  std::vector<std::string> undoFilter(1, std::string(kUndoLabel));
  json::array undoVolumes = co_await docker_->listVolumes(undoFilter);
  for (const auto& entry : undoVolumes) {
    if (!entry.is_object()) continue;
    std::string id = listLabel(entry.get_object(), kUndoLabel);
    // The label is believed only if the volume's name agrees with it; for identifier X the name
    // must be that of the volume X-undo.
    bool matches = isProjectId(id) && stringAt(entry.get_object(), {"Name"}) == names::volume(id + "-undo");
    if (matches && archiveRecovery_) co_await archiveRecovery_->recoverArchive(id);
  }
  std::vector<std::string> stageFilter(1, std::string(kStageLabel));
  json::array stageVolumes = co_await docker_->listVolumes(stageFilter);
  for (const auto& entry : stageVolumes) {
    if (!entry.is_object()) continue;
    std::string id = listLabel(entry.get_object(), kStageLabel);
    std::string name = stringAt(entry.get_object(), {"Name"});
    std::string prefix = names::volume(id + "-stage-");
    // The order of the tests matters: the prefix match ensures that the name is long enough for
    // substr(7), which throws when the position lies past the end. For "qv-vol-X-stage-Y" it
    // yields "X-stage-Y", the key deleteQuotaVolume is given below.
    if (!isProjectId(id) || !name.starts_with(prefix) || !isProjectKey(name.substr(7))) continue;
    co_await removeVolumeIfExists(*docker_, name);
    co_await deleteQuotaVolume(name.substr(7));  // the identifier after "qv-vol-"
  }
}

}  // namespace qv::agent::storage
