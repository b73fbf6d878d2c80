/*
 * Joins one edge container to the networks of projects and takes those networks down again.
 * Joining goes through a helper that stores an exception in a slot its caller owns, so that many
 * joins can run together and the caller decides afterwards what to throw. Teardown reports nothing
 * to its caller and only logs. With an empty edge name the joins are skipped, but teardown still
 * removes the network.
 */
#include "projects/networks.hpp"

#include "docker/engine_util.hpp"
#include "model/names.hpp"
#include "model/spec.hpp"
#include "qv/log.hpp"

namespace qv::agent {

namespace {

// Disconnects every container the engine still lists on the network, ignoring failures.
awaitable<void> disconnectAll(docker::Docker& docker, std::string network) {
  json::object info = co_await docker.inspectNetwork(network);
  const json::value* containers = info.if_contains("Containers");
  if (!containers || !containers->is_object()) co_return;
  for (const auto& [containerId, endpoint] : containers->get_object()) {
    // Declared inside the loop, so one container's failure is not logged again for the next.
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

// False while endpoints keep the network alive, unless that counts as a failure.
awaitable<bool> removeUnlessStuck(docker::Docker& docker, std::string network, bool stuckIsFailure) {
  // In this mode the result is always true; a network that cannot be removed shows up as an
  // exception.
  if (stuckIsFailure) {
    co_await removeNetworkIfExists(docker, std::move(network));
    co_return true;
  }
  const NetworkRemoval removal = co_await removeNetworkUnlessInUse(docker, std::move(network));
  co_return removal != NetworkRemoval::inUse;
}

}  // namespace

awaitable<void> EdgeNetworks::join(std::string network, std::exception_ptr* failure) {
  // `failure` is written only when the join fails, so the slot must start out null and must
  // outlive the task.
  try {
    co_await connectUnlessConnected(*docker_, network, edge_);
  } catch (...) {
    *failure = std::current_exception();
  }
}

awaitable<void> EdgeNetworks::attach(std::string id) {
  if (edge_.empty()) co_return;
  std::exception_ptr failure;
  co_await join(names::network(id), &failure);
  if (failure) std::rethrow_exception(failure);
}

awaitable<void> EdgeNetworks::teardown(std::string id) {
  const std::string network = names::network(id);
  std::string failure;
  try {
    // The edge container leaves first, because its own endpoint would keep the network in use.
    if (!edge_.empty()) co_await disconnectIfConnected(*docker_, network, edge_);
    // Through a local ("await into a local", qv/deadline.hpp).
    bool removed = co_await removeUnlessStuck(*docker_, network, false);
    if (!removed) {
      // A stale endpoint keeps the network alive after its containers are gone.
      co_await disconnectAll(*docker_, network);
      // The second attempt throws if the network still cannot be removed; the catch below turns
      // that into the log line.
      co_await removeUnlessStuck(*docker_, network, true);
    }
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty())
    qv::log::line("engine", "network teardown for " + id + " failed (ignored): " + failure);
}

awaitable<void> EdgeNetworks::ensureWorkloadNetwork() {
  co_await ensureBridgeNetwork(*docker_, workload_);
}

awaitable<void> EdgeNetworks::reconcileCaddyNetworks() {
  if (edge_.empty()) co_return;
  std::vector<std::string> noFilter;
  json::array networks = co_await docker_->listNetworks(noFilter);
  std::vector<std::string> projectNetworks;
  for (const auto& entry : networks) {
    std::string name = entry.is_object() ? stringAt(entry.get_object(), {"Name"}) : "";
    if (name.starts_with("qv-net-")) projectNetworks.push_back(name);
  }
  // Sized before the tasks are made: each task keeps a pointer to its slot, which growing the
  // vector would invalidate.
  std::vector<std::exception_ptr> failures(projectNetworks.size());
  std::vector<awaitable<void>> tasks;
  for (std::size_t i = 0; i < projectNetworks.size(); ++i)
    tasks.push_back(join(projectNetworks[i], &failures[i]));
  co_await runAll(std::move(tasks));
  // The first failure in list order is the one the caller sees.
  for (const auto& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
}

}  // namespace qv::agent
