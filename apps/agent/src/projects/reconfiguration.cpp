/*
 * Swaps a project's container by renaming the old one aside, creating the new one under the usual
 * name and deleting the old one last. Whatever an undo needs is stored before the step it would
 * undo: the old secrets before the rename, the marker before the layout change. An exception and a
 * crash can therefore both be settled by the same recoverReconfiguration. A project without a
 * container goes straight to createProject.
 */
#include "projects/reconfiguration.hpp"

#include "docker/engine_util.hpp"
#include "model/names.hpp"
#include "projects/container_config.hpp"
#include "projects/engine_internal.hpp"
#include "qv/log.hpp"

namespace qv::agent {

namespace {

// Records, just before the volume layout changes, that a rollback must undo it.
class LayoutRecorder : public storage::MigrationListener {
 public:
  LayoutRecorder(SecretCache& cache, std::string id) : cache_(cache), id_(std::move(id)) {}
  // restoreRetained tests just whether this entry exists; its content is not read. Saving it
  // before the change means a crash halfway still leads to an undo.
  void migrationStarting() override { cache_.save(layoutChangeKey(id_), {{"migrate", "1"}}); }

 private:
  SecretCache& cache_;
  std::string id_;
};

}  // namespace

awaitable<std::string> Reconfiguration::reconfigureProject(ProjectSpec spec) {
  checkProjectId(spec.id);
  checkSecretNames(spec.secrets);
  const std::string id = spec.id;
  // An earlier interrupted attempt is settled first, since this run reuses the same retained names
  // and cache keys.
  co_await rollback_.recoverReconfiguration(id);
  co_await storage_.finishReplacement(id, false);
  co_await storage_.ensureQuotaVolume(id, spec.storageGb);
  // Pulled while the old container is still untouched, so a bad image reference fails without any
  // downtime.
  co_await docker_->pull(spec.image);
  json::object pinnedImage = co_await docker_->inspectImage(spec.image);
  // The image id keeps pointing at the image just pulled even if the tag moves before the
  // container is created.
  std::string pinned = idOf(pinnedImage);
  if (pinned.empty()) pinned = spec.image;
  auto old = co_await inspectContainerOrNull(*docker_, names::container(id));
  if (!old) co_return co_await lifecycle_.createProject(std::move(spec), pinned);
  checkOwnership(*old, id);
  bool wasRunning = boolAt(*old, {"State", "Running"});
  // read throws when there is no file, so the label decides first. Otherwise an empty map is
  // saved, and a rollback restores that.
  SecretMap previous = inspectLabel(*old, names::kSecretsLabel) == "true" ? secrets_.read(id) : SecretMap{};
  // A marker left from an earlier run would make a rollback undo a layout change that this run
  // never made.
  secrets_.remove(layoutChangeKey(id));
  secrets_.save(previousSecretsKey(id), previous);
  // The retained name records whether the container was running, which is how recovery knows after
  // a crash whether to start it again.
  co_await docker_->rename(idOf(*old), names::retained(id, wasRunning));
  // C++ does not allow co_await inside a catch block, so the exception is kept and the rollback
  // runs after it.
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
    co_await rollback_.recoverReconfiguration(id);
  } catch (const std::exception& e) {
    rollbackFailure = e.what();
  }
  if (!rollbackFailure.empty()) qv::log::line("engine", "rollback of " + id + " failed: " + rollbackFailure);
  std::rethrow_exception(failure);
}

awaitable<std::string> Reconfiguration::replaceContainer(ProjectSpec spec, std::string pinned,
                                                         json::object old, bool wasRunning) {
  const std::string id = spec.id;
  // The rename does not change the id, while the name in this earlier inspect document is out of
  // date.
  const std::string oldId = stringAt(old, {"Id"});
  // The client answers false when it had stopped already.
  if (wasRunning) co_await docker_->stop(oldId, 10);
  // Taken after the stop, so the old workload is no longer writing to the volume.
  if (!spec.startStopped) co_await storage_.snapshotReplacement(id, spec.storageGb);
  if (usesFileBrowserLayout(spec) && inspectLabel(old, names::kLayoutLabel) != "1") {
    LayoutRecorder recorder(secrets_, id);
    std::optional<json::object> previous = old;
    co_await storage_.prepareFileBrowser(id, std::move(previous), &recorder);
  }
  // Read now because spec is moved away by the next call.
  bool waitForReady = !spec.startStopped;
  std::string containerId = co_await lifecycle_.createProject(std::move(spec), pinned);
  if (waitForReady) co_await observation_.waitUntilReady(id);
  // From here there is no way back: without a retained container, recovery finds nothing to
  // restore and just clears a leftover snapshot.
  co_await removeContainerIfExists(*docker_, oldId);
  co_await storage_.finishReplacement(id, false);
  secrets_.remove(previousSecretsKey(id));
  secrets_.remove(layoutChangeKey(id));
  co_return containerId;
}

}  // namespace qv::agent
