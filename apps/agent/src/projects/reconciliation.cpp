/*
 * Finds unfinished work by the labels and names of containers and volumes in the engine, so
 * recovery needs no journal of its own here. At start it settles volume work first, then retained
 * containers, then leftover snapshots; each step relies on the one before. The later redelivery
 * pass picks each container's map from the secret cache by the name the container currently has.
 * An error during recovery ends it, while a failed delivery is logged and passed over.
 */
#include "projects/reconciliation.hpp"

#include "docker/engine_util.hpp"
#include "model/names.hpp"
#include "model/spec.hpp"
#include "projects/engine_internal.hpp"
#include "qv/log.hpp"

#include <set>

namespace qv::agent {

awaitable<void> Reconciler::recoverInterruptedOperations() {
  co_await storage_.recoverVolumeOperations();
  std::vector<std::string> projectFilter(1, std::string(names::kProjectLabel));
  json::array containers = co_await docker_->listContainers(projectFilter);
  // A set, because a project may have retained containers under both names; one call to
  // recoverReconfiguration deals with both.
  std::set<std::string> interrupted;
  for (const auto& entry : containers) {
    if (!entry.is_object()) continue;
    std::string id = listLabel(entry.get_object(), names::kProjectLabel);
    std::string name = listedName(entry.get_object());
    if (isProjectId(id) && (name == names::retained(id, true) || name == names::retained(id, false)))
      interrupted.insert(id);
  }
  // Rollbacks must finish before the snapshots are listed, because restoring a retained container
  // may still need its snapshot. What is listed afterwards has no rollback left to serve.
  for (const auto& id : interrupted) co_await rollback_.recoverReconfiguration(id);
  // A snapshot without a retained container belongs to a replacement that was accepted.
  std::vector<std::string> snapshotFilter(1, "quorvelin.reconfigure");
  json::array snapshots = co_await docker_->listVolumes(snapshotFilter);
  for (const auto& entry : snapshots) {
    if (!entry.is_object()) continue;
    std::string id = listLabel(entry.get_object(), "quorvelin.reconfigure");
    // The name must match the one derived from the label, so a volume that merely carries the
    // label is left alone.
    if (isProjectId(id) && stringAt(entry.get_object(), {"Name"}) == names::volume(names::snapshotId(id)))
      co_await storage_.finishReplacement(id, false);
  }
}

awaitable<void> Reconciler::reconcileSecrets() {
  std::vector<std::string> filters{std::string(names::kProjectLabel),
                                   std::string(names::kSecretsLabel) + "=true"};
  json::array listed = co_await docker_->listContainers(filters);
  for (const auto& item : listed) {
    if (!item.is_object()) continue;
    const json::object& entry = item.get_object();
    std::string id = listLabel(entry, names::kProjectLabel);
    std::string name = listedName(entry);
    if (stringAt(entry, {"State"}) != "running" || !isProjectId(id)) continue;
    // A retained container mid-reconfiguration holds the map saved for it.
    std::string key = name == names::container(id) ? id : previousSecretsKey(id);
    // A container with any other name is skipped even if it carries the project label, since
    // neither cached map is known to belong to it.
    if (name != names::container(id) && name != names::retained(id, true) &&
        name != names::retained(id, false))
      continue;
    std::string containerId = stringAt(entry, {"Id"});
    std::string failure;
    try {
      // Reading the cache is inside the try as well, so a missing or damaged file costs this
      // container its delivery and does not stop the loop.
      co_await deliverSecrets(*docker_, containerId, secrets_.read(key));
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!failure.empty()) qv::log::line("engine", "Secret delivery failed " + containerId + ": " + failure);
  }
}

}  // namespace qv::agent
