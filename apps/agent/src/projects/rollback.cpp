/*
 * Undoes a replacement from what was left in the engine and the secret cache, so it works the same
 * right after a failure and after a restart. The replacement is removed, the volume is put back,
 * and the retained container is then started, given its secrets and renamed. The name and the
 * cache entries that identify the work go last, so an interrupted rollback can be found and run
 * again.
 */
#include "projects/rollback.hpp"

#include "docker/engine_util.hpp"
#include "model/names.hpp"
#include "model/spec.hpp"
#include "projects/engine_internal.hpp"

namespace qv::agent {

awaitable<void> Rollback::recoverReconfiguration(std::string id) {
  checkProjectId(id);
  // The first pass looks for the name of a container that was running, the second for one that was
  // stopped.
  for (int pass = 0; pass < 2; ++pass) {
    const bool running = pass == 0;
    auto retained = co_await inspectContainerOrNull(*docker_, names::retained(id, running));
    if (!retained) continue;
    checkOwnership(*retained, id);
    co_await restoreRetained(id, std::move(*retained), running);
  }
}

awaitable<void> Rollback::restoreRetained(std::string id, json::object retained, bool running) {
  // Without the saved map (removed by hand) the project's current cache entry stays.
  std::optional<SecretMap> saved;
  // Read before anything is changed, so a damaged map throws while the replacement is still in
  // place.
  if (secrets_.exists(previousSecretsKey(id))) saved = secrets_.read(previousSecretsKey(id));
  auto current = co_await inspectContainerOrNull(*docker_, names::container(id));
  if (current) {
    checkOwnership(*current, id);
    // The replacement has to go first: it occupies the name needed below and may be using the
    // volume about to be restored.
    co_await removeContainerIfExists(*docker_, idOf(*current));
  }
  if (secrets_.exists(layoutChangeKey(id))) co_await storage_.undoFileBrowserMigration(id);
  co_await storage_.finishReplacement(id, true, inspectLabel(retained, names::kLayoutLabel) == "1");
  if (saved) secrets_.save(id, *saved);
  const std::string retainedId = stringAt(retained, {"Id"});
  if (running) {
    // After a crash between the rename and the stop the container is still running and needs no
    // start.
    if (!boolAt(retained, {"State", "Running"})) co_await docker_->start(retainedId);
    if (inspectLabel(retained, names::kSecretsLabel) == "true") {
      SecretMap map = saved ? *saved : secrets_.read(id);
      // Delivered after the start, because starting a container empties its secret files.
      co_await deliverSecrets(*docker_, retainedId, std::move(map));
    }
  }
  // Until this rename the retained name still marks the work as unfinished. The saved map and the
  // marker are removed after it, so a repeated run finds them.
  co_await docker_->rename(retainedId, names::container(id));
  secrets_.remove(previousSecretsKey(id));
  secrets_.remove(layoutChangeKey(id));
}

}  // namespace qv::agent
