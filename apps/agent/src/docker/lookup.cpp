#include "docker/lookup.hpp"

#include "docker/engine_util.hpp"
#include "qv/log.hpp"

#include <algorithm>
#include <initializer_list>

namespace qv::agent {

namespace {

using docker::Answer;

template <class T>
std::optional<T> unlessMissing(Answer<T> answer) {
  if (answer) return std::move(*answer);
  if (answer.error().status() != 404) throw std::move(answer.error());
  return std::nullopt;
}

bool refusedWith(const Answer<void>& answer, std::initializer_list<int> statuses) {
  return !answer && std::ranges::find(statuses, answer.error().status()) != statuses.end();
}

// Whether the container is attached to the network; nullopt when either is gone.
awaitable<std::optional<bool>> attachment(docker::Docker& docker, std::string network,
                                          std::string container) {
  auto inspect = co_await inspectContainerOrNull(docker, std::move(container));
  if (!inspect) co_return std::nullopt;
  const json::value* attached = valueAt(*inspect, {"NetworkSettings", "Networks"});
  if (attached && attached->is_object() && attached->as_object().contains(network)) co_return true;
  auto exists = co_await inspectNetworkOrNull(docker, std::move(network));
  if (!exists) co_return std::nullopt;
  co_return false;
}

}  // namespace

awaitable<std::optional<json::object>> inspectContainerOrNull(docker::Docker& docker, std::string name) {
  auto answer = co_await docker.tryInspectContainer(std::move(name));
  co_return unlessMissing(std::move(answer));
}

awaitable<std::optional<json::object>> inspectVolumeOrNull(docker::Docker& docker, std::string name) {
  auto answer = co_await docker.tryInspectVolume(std::move(name));
  co_return unlessMissing(std::move(answer));
}

awaitable<std::optional<json::object>> inspectNetworkOrNull(docker::Docker& docker, std::string name) {
  auto answer = co_await docker.tryInspectNetwork(std::move(name));
  co_return unlessMissing(std::move(answer));
}

awaitable<std::optional<json::object>> inspectImageOrNull(docker::Docker& docker, std::string image) {
  auto answer = co_await docker.tryInspectImage(std::move(image));
  co_return unlessMissing(std::move(answer));
}

awaitable<std::unique_ptr<ByteSource>> archiveOrNull(docker::Docker& docker, std::string id,
                                                     std::string path) {
  auto answer = co_await docker.tryGetArchive(std::move(id), std::move(path));
  auto stream = unlessMissing(std::move(answer));
  co_return stream ? std::move(*stream) : nullptr;
}

awaitable<bool> removeContainerIfExists(docker::Docker& docker, std::string name) {
  auto answer = co_await docker.tryRemove(std::move(name));
  // The engine answers 409 to a forced removal only while another removal of the same container
  // runs: it is going either way.
  if (refusedWith(answer, {404, 409})) co_return false;
  docker::orThrow(std::move(answer));
  co_return true;
}

awaitable<void> removeLeftover(docker::Docker& docker, std::string id, std::string_view tag,
                               std::string what) {
  std::string failure;
  try {
    co_await removeContainerIfExists(docker, std::move(id));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) qv::log::line(tag, "could not remove " + what + ": " + failure);
}

awaitable<bool> removeVolumeIfExists(docker::Docker& docker, std::string name) {
  auto answer = co_await docker.tryRemoveVolume(std::move(name), false);
  if (refusedWith(answer, {404})) co_return false;
  docker::orThrow(std::move(answer));
  co_return true;
}

awaitable<bool> removeNetworkIfExists(docker::Docker& docker, std::string name) {
  auto answer = co_await docker.tryRemoveNetwork(std::move(name));
  if (refusedWith(answer, {404})) co_return false;
  docker::orThrow(std::move(answer));
  co_return true;
}

awaitable<NetworkRemoval> removeNetworkUnlessInUse(docker::Docker& docker, std::string name) {
  auto answer = co_await docker.tryRemoveNetwork(name);
  if (answer) co_return NetworkRemoval::removed;
  if (refusedWith(answer, {404})) co_return NetworkRemoval::missing;
  // Engines word and number this refusal differently: the network's own endpoints tell.
  auto network = co_await inspectNetworkOrNull(docker, std::move(name));
  if (!network) co_return NetworkRemoval::missing;
  const json::value* endpoints = network->if_contains("Containers");
  if (endpoints && endpoints->is_object() && !endpoints->as_object().empty()) co_return NetworkRemoval::inUse;
  throw std::move(answer.error());
}

awaitable<bool> stopIfRunning(docker::Docker& docker, std::string name, int graceSeconds) {
  // The client answers false for the engine's 304 (already stopped).
  auto answer = co_await docker.tryStop(std::move(name), graceSeconds);
  auto stopped = unlessMissing(std::move(answer));
  co_return stopped.value_or(false);
}

awaitable<bool> connectUnlessConnected(docker::Docker& docker, std::string network, std::string container) {
  auto answer = co_await docker.tryConnect(network, container, {});
  if (answer) co_return true;
  if (refusedWith(answer, {403, 404})) co_return false;
  // Older engines refuse an existing attachment with a 500: the state tells.
  auto attached = co_await attachment(docker, std::move(network), std::move(container));
  if (attached == true) co_return false;
  throw std::move(answer.error());
}

awaitable<bool> disconnectIfConnected(docker::Docker& docker, std::string network, std::string container) {
  auto answer = co_await docker.tryDisconnect(network, container, true);
  if (answer) co_return true;
  if (refusedWith(answer, {403, 404})) co_return false;
  // As above: a container that is not on the network, or either gone, is what was asked for.
  auto attached = co_await attachment(docker, std::move(network), std::move(container));
  if (attached != true) co_return false;
  throw std::move(answer.error());
}

}  // namespace qv::agent
