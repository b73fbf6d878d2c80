// Reconfiguration with a rollback record, its recovery, the readiness wait, and the recovery
// of interrupted work at agent start.
#include "projects/container_config.hpp"
#include "projects/engine.hpp"
#include "projects/engine_internal.hpp"
#include "projects/engine_util.hpp"
#include "projects/names.hpp"
#include "qv/log.hpp"

#include <set>

namespace qv::agent {

namespace {

// Must build the same key as reconcileSecrets, which reads the id plus -previous for a retained
// container; abc gives abc-previous.
std::string previousKey(const std::string& id) {
  return id + "-previous";
}
std::string layoutKey(const std::string& id) {
  return id + "-previous-layout";
}

// Records, just before the volume layout changes, that a rollback must undo it.
class LayoutRecorder : public storage::MigrationListener {
 public:
  LayoutRecorder(SecretCache& cache, std::string id) : cache_(cache), id_(std::move(id)) {}
  // Only the key's existence counts: restoreRetained undoes the migration when it finds the entry
  // and does not read the value.
  void migrationStarting() override { cache_.save(layoutKey(id_), {{"migrate", "1"}}); }

 private:
  SecretCache& cache_;
  std::string id_;
};

}  // namespace

// Keeps the old container under a retained name until its replacement is accepted, and on failure
// rolls back through the same recovery that runs at agent start. An earlier interrupted attempt is
// recovered first, and the image is pulled and inspected before the old container is touched, so a
// failed pull leaves that container as it was.
awaitable<std::string> ProjectEngine::reconfigureProject(ProjectSpec spec) {
  checkProjectId(spec.id);
  checkSecretNames(spec.secrets);
  const std::string id = spec.id;
  co_await recoverReconfiguration(id);
  co_await storage_.finishReplacement(id, false);
  co_await storage_.ensureQuotaVolume(id, spec.storageGb);
  co_await docker_->pull(spec.image);
  json::object pinnedImage = co_await docker_->inspectImage(spec.image);
  std::string pinned = idOf(pinnedImage);
  if (pinned.empty()) pinned = spec.image;
  auto old = co_await inspectContainerOrNull(*docker_, names::container(id));
  if (!old) co_return co_await createProject(std::move(spec), pinned);
  checkOwnership(*old, id);
  bool wasRunning = boolAt(*old, {"State", "Running"});
  SecretMap previous = inspectLabel(*old, names::kSecretsLabel) == "true" ? secrets_.read(id) : SecretMap{};
  // A leftover mark would make a later rollback undo a migration this attempt never made. The old
  // secrets are saved, even as an empty map, before the rename, because recovery looks for them
  // once a retained name exists.
  secrets_.remove(layoutKey(id));
  secrets_.save(previousKey(id), previous);
  co_await docker_->rename(idOf(*old), names::retained(id, wasRunning));
  std::exception_ptr failure;
  std::string containerId;
  try {
    containerId = co_await replaceContainer(std::move(spec), pinned, *old, wasRunning);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return containerId;
  std::string rollbackFailure;
  try {
    co_await recoverReconfiguration(id);
  } catch (const std::exception& e) {
    rollbackFailure = e.what();
  }
  // Logged only, so the caller gets the error that broke the replacement.
  if (!rollbackFailure.empty()) qv::log::line("engine", "rollback of " + id + " failed: " + rollbackFailure);
  std::rethrow_exception(failure);
}

awaitable<std::string> ProjectEngine::replaceContainer(ProjectSpec spec, std::string pinned, json::object old,
                                                       bool wasRunning) {
  const std::string id = spec.id;
  const std::string oldId = stringAt(old, {"Id"});
  if (wasRunning) {
    std::exception_ptr failure;
    try {
      co_await docker_->stop(oldId, 10);
    } catch (...) {
      failure = std::current_exception();
    }
    // Docker answers 304 when the container is already stopped, which is the wanted result.
    if (failure && !hasStatus(failure, 304)) std::rethrow_exception(failure);
  }
  // Taken after the stop, so the old workload is no longer writing to the volume.
  if (!spec.startStopped) co_await storage_.snapshotReplacement(id, spec.storageGb);
  if (usesFileBrowserLayout(spec) && inspectLabel(old, names::kLayoutLabel) != "1") {
    LayoutRecorder recorder(secrets_, id);
    std::optional<json::object> previous = old;
    co_await storage_.prepareFileBrowser(id, std::move(previous), &recorder);
  }
  bool waitForReady = !spec.startStopped;
  std::string containerId = co_await createProject(std::move(spec), pinned);
  if (waitForReady) co_await waitUntilReady(id);
  // The point of no return: without a retained container, recoverReconfiguration has nothing to
  // restore. If the agent dies right after this, the snapshot stays behind and
  // recoverInterruptedOperations finishes it as accepted.
  co_await removeContainerIfExists(*docker_, oldId);
  co_await storage_.finishReplacement(id, false);
  secrets_.remove(previousKey(id));
  secrets_.remove(layoutKey(id));
  co_return containerId;
}

awaitable<void> ProjectEngine::recoverReconfiguration(std::string id) {
  checkProjectId(id);
  for (int pass = 0; pass < 2; ++pass) {
    // The retained name records whether the container ran before the change: the first pass looks
    // for the running variant, the second for the stopped one.
    const bool running = pass == 0;
    auto retained = co_await inspectContainerOrNull(*docker_, names::retained(id, running));
    if (!retained) continue;
    checkOwnership(*retained, id);
    co_await restoreRetained(id, std::move(*retained), running);
  }
}

// Removes the replacement, puts the volume and secrets back, restarts the old container if it used
// to run, and gives it its name again. The rename comes late because the retained name is what
// recovery searches for: after an earlier interruption, the next call finds it and repeats the
// steps.
awaitable<void> ProjectEngine::restoreRetained(std::string id, json::object retained, bool running) {
  // Without the saved map (removed by hand) the project's current cache entry stays.
  std::optional<SecretMap> saved;
  if (secrets_.exists(previousKey(id))) saved = secrets_.read(previousKey(id));
  auto current = co_await inspectContainerOrNull(*docker_, names::container(id));
  if (current) {
    checkOwnership(*current, id);
    co_await removeContainerIfExists(*docker_, idOf(*current));
  }
  if (secrets_.exists(layoutKey(id))) co_await storage_.undoFileBrowserMigration(id);
  co_await storage_.finishReplacement(id, true, inspectLabel(retained, names::kLayoutLabel) == "1");
  if (saved) secrets_.save(id, *saved);
  const std::string retainedId = stringAt(retained, {"Id"});
  if (running) {
    // The failure may have come before the stop, so the container can still be running.
    if (!boolAt(retained, {"State", "Running"})) co_await docker_->start(retainedId);
    if (inspectLabel(retained, names::kSecretsLabel) == "true") {
      SecretMap map = saved ? *saved : secrets_.read(id);
      co_await writeSecrets(retainedId, std::move(map));
    }
  }
  co_await docker_->rename(retainedId, names::container(id));
  secrets_.remove(previousKey(id));
  secrets_.remove(layoutKey(id));
}

// Polls with a one-second pause for about 180 seconds. Exit code 1 fails at once, while a workload
// that exited with 0 is polled until the deadline.
awaitable<void> ProjectEngine::waitUntilReady(std::string id) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
  while (true) {
    ContainerState state = co_await getState(id);
    if (state.ready) co_return;
    // A workload that exited with an error will not become ready by waiting.
    if (!state.running && state.exitCode && *state.exitCode != 0) break;
    if (std::chrono::steady_clock::now() >= deadline) break;
    co_await sleepFor(std::chrono::seconds(1));
  }
  throw Error("The replacement workload did not become ready.", 500);
}

awaitable<void> ProjectEngine::recoverInterruptedOperations() {
  co_await storage_.recoverVolumeOperations();
  std::vector<std::string> projectFilter(1, std::string(names::kProjectLabel));
  json::array containers = co_await docker_->listContainers(projectFilter);
  std::set<std::string> interrupted;
  for (const auto& entry : containers) {
    if (!entry.is_object()) continue;
    std::string id = listLabel(entry.get_object(), names::kProjectLabel);
    std::string name = listedName(entry.get_object());
    if (isProjectId(id) && (name == names::retained(id, true) || name == names::retained(id, false)))
      interrupted.insert(id);
  }
  // Must precede the snapshot loop, which would otherwise accept replacements whose rollback is
  // still pending. A recovery that throws ends the function before that loop.
  for (const auto& id : interrupted) co_await recoverReconfiguration(id);
  // A snapshot without a retained container belongs to a replacement that was accepted.
  std::vector<std::string> snapshotFilter(1, "quorvelin.reconfigure");
  json::array snapshots = co_await docker_->listVolumes(snapshotFilter);
  for (const auto& entry : snapshots) {
    if (!entry.is_object()) continue;
    std::string id = listLabel(entry.get_object(), "quorvelin.reconfigure");
    if (isProjectId(id) && stringAt(entry.get_object(), {"Name"}) == names::volume(names::snapshotId(id)))
      co_await storage_.finishReplacement(id, false);
  }
}

}  // namespace qv::agent
