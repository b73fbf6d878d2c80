// Networks (project, shared, edge attachment and teardown), the SSH sidecar and the secret
// reconciliation loop's body.
#include "projects/container_config.hpp"
#include "projects/engine.hpp"
#include "projects/engine_internal.hpp"
#include "projects/engine_util.hpp"
#include "projects/names.hpp"
#include "qv/log.hpp"

namespace qv::agent {

namespace {

// Statuses and texts the engine uses for "this container is not on that network".
bool notConnected(const std::exception_ptr& failure) {
  // Status 403 or 404 is enough on its own; the text checks catch the same answer when it arrives
  // with another status.
  return hasStatus(failure, 403) || hasStatus(failure, 404) || messageHas(failure, "is not connected") ||
         messageHas(failure, "no such");
}

// Forces the edge container off the network and swallows only the failures that notConnected
// recognises, so repeating a teardown causes no error here.
awaitable<void> detachEdge(docker::Docker& docker, std::string network, std::string edge) {
  std::exception_ptr failure;
  try {
    co_await docker.disconnect(network, edge, true);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && !notConnected(failure)) std::rethrow_exception(failure);
}

// Disconnects every container the engine still lists on the network, ignoring failures.
awaitable<void> disconnectAll(docker::Docker& docker, std::string network) {
  // Sits outside the per-container try, so a failed inspect throws to the caller; only the
  // disconnects below are tolerated.
  json::object info = co_await docker.inspectNetwork(network);
  const json::value* containers = info.if_contains("Containers");
  if (!containers || !containers->is_object()) co_return;
  for (const auto& [containerId, endpoint] : containers->get_object()) {
    std::string failure;
    try {
      co_await docker.disconnect(network, std::string(containerId), true);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!failure.empty())
      qv::log::line("engine", "disconnect from " + network + " failed (ignored): " + failure);
  }
}

// Returns true once the network is gone, and a 404 counts as gone. With stuckIsFailure false, an
// "active endpoints" error gives false so the caller can clear the endpoints and retry; with true,
// the same error is rethrown. Other failures are rethrown in both cases.
awaitable<bool> tryRemoveNetwork(docker::Docker& docker, std::string network, bool stuckIsFailure) {
  std::exception_ptr failure;
  try {
    co_await docker.removeNetwork(network);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure || hasStatus(failure, 404)) co_return true;
  if (!stuckIsFailure && messageHas(failure, "active endpoints")) co_return false;
  std::rethrow_exception(failure);
}

}  // namespace

// Detaches the edge container first, since its own endpoint would block the removal. If removal is
// still blocked, the remaining endpoints are disconnected and removal is tried once more, this
// time with a leftover endpoint counted as an error. Standard exceptions end in the log, so the
// caller continues even when the network survives.
awaitable<void> ProjectEngine::teardownNetwork(std::string id) {
  const std::string network = names::network(id);
  std::string failure;
  try {
    if (!config_.caddyContainer.empty()) co_await detachEdge(*docker_, network, config_.caddyContainer);
    // GCC 12 miscompiles co_await inside an if condition: the result goes through a local.
    bool removed = co_await tryRemoveNetwork(*docker_, network, false);
    if (!removed) {
      // A stale endpoint keeps the network alive after its containers are gone.
      co_await disconnectAll(*docker_, network);
      co_await tryRemoveNetwork(*docker_, network, true);
    }
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty())
    qv::log::line("engine", "network teardown for " + id + " failed (ignored): " + failure);
}

awaitable<void> ProjectEngine::ensureWorkloadNetwork() {
  co_await ensureBridgeNetwork(*docker_, config_.workloadNetwork);
}

awaitable<void> ProjectEngine::reconcileCaddyNetworks() {
  if (config_.caddyContainer.empty()) co_return;
  std::vector<std::string> noFilter;
  json::array networks = co_await docker_->listNetworks(noFilter);
  std::vector<std::string> projectNetworks;
  for (const auto& entry : networks) {
    std::string name = entry.is_object() ? stringAt(entry.get_object(), {"Name"}) : "";
    if (name.starts_with("qv-net-")) projectNetworks.push_back(name);
  }
  // One slot per network, sized before the tasks are built: the tasks hold pointers into this
  // vector, so it must not grow or go away until runAll is done.
  std::vector<std::exception_ptr> failures(projectNetworks.size());
  std::vector<awaitable<void>> tasks;
  for (std::size_t i = 0; i < projectNetworks.size(); ++i)
    tasks.push_back(joinNetwork(projectNetworks[i], &failures[i]));
  co_await runAll(std::move(tasks));
  // Only the first failure in list order is thrown; later ones are dropped.
  for (const auto& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
}

awaitable<void> ProjectEngine::reconcileCaddyRoutes(std::vector<std::string> targets) {
  for (const auto& target : targets) {
    if (!target.starts_with("qv-")) continue;
    // Drops the three characters of the prefix, so qv-abc yields abc. Attaches run one after
    // another, and the first that throws ends the loop.
    std::string id = target.substr(3);
    if (isProjectId(id)) co_await attachEdge(id);
  }
}

awaitable<void> ProjectEngine::enableSsh(std::string id, std::string publicKey, int publicPort) {
  checkProjectId(id);
  if (publicPort < 1 || publicPort > 65535)
    throw Error("invalid body: port must be an integer from 1 to 65535");
  co_await ensureBridgeNetwork(*docker_, names::network(id));
  // Pulled before the old sidecar goes, so a failed pull leaves SSH as it was.
  co_await docker_->pull(config_.sshImage);
  // The new sidecar takes the same name, so the old one must be gone before createContainer.
  co_await removeContainerIfExists(*docker_, names::sshSidecar(id));
  json::object project = co_await docker_->inspectContainer(names::container(id));
  checkOwnership(project, id);
  bool layout = inspectLabel(project, names::kLayoutLabel) == "1";
  json::object body =
      buildSshSidecarBody(id, config_.sshImage, publicKey, publicPort, config_.publicBindIp, layout);
  std::string sidecar = co_await docker_->createContainer(names::sshSidecar(id), std::move(body));
  // co_await is not allowed in a catch handler, so the start error is kept here while the cleanup
  // runs. A cleanup failure is only logged, and the caller still gets the start error.
  std::exception_ptr failure;
  try {
    co_await docker_->start(sidecar);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  std::string cleanup;
  try {
    co_await removeContainerIfExists(*docker_, sidecar);
  } catch (const std::exception& e) {
    cleanup = e.what();
  }
  if (!cleanup.empty()) qv::log::line("engine", "could not remove SSH sidecar of " + id + ": " + cleanup);
  std::rethrow_exception(failure);
}

awaitable<void> ProjectEngine::reconcileSecrets() {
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
    std::string key = name == names::container(id) ? id : id + "-previous";
    // The key above assumes a retained container for any name but the project's own; this check
    // drops other labelled containers before that key is used. For project abc, the main container
    // reads entry abc and either retained one reads abc-previous.
    if (name != names::container(id) && name != names::retained(id, true) &&
        name != names::retained(id, false))
      continue;
    std::string containerId = stringAt(entry, {"Id"});
    std::string failure;
    try {
      co_await writeSecrets(containerId, secrets_.read(key));
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!failure.empty()) qv::log::line("engine", "Secret delivery failed " + containerId + ": " + failure);
  }
}

}  // namespace qv::agent
