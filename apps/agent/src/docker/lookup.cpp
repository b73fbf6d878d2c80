#include "docker/lookup.hpp"

#include "docker/engine_util.hpp"

namespace qv::agent {

namespace {

bool isMissing(const std::exception_ptr& failure) {
  return hasStatus(failure, 404);
}

template <class T>
awaitable<std::optional<T>> unlessMissing(awaitable<T> call) {
  std::exception_ptr failure;
  try {
    co_return co_await std::move(call);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!isMissing(failure)) std::rethrow_exception(failure);
  co_return std::nullopt;
}

// Runs `call`; false when it failed in a way `tolerated` accepts.
awaitable<bool> doneUnless(awaitable<void> call, bool (*tolerated)(const std::exception_ptr&)) {
  std::exception_ptr failure;
  try {
    co_await std::move(call);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && !tolerated(failure)) std::rethrow_exception(failure);
  co_return !failure;
}

// The engine answers 409 to a forced removal only while another removal of the same container
// runs: it is going either way.
bool missingOrGoing(const std::exception_ptr& failure) {
  return hasStatus(failure, 404) || hasStatus(failure, 409);
}

bool alreadyConnected(const std::exception_ptr& failure) {
  return hasStatus(failure, 403) || hasStatus(failure, 404) || messageHas(failure, "already exists") ||
         messageHas(failure, "already connected");
}

bool notConnected(const std::exception_ptr& failure) {
  return hasStatus(failure, 403) || hasStatus(failure, 404) || messageHas(failure, "is not connected") ||
         messageHas(failure, "no such");
}

}  // namespace

awaitable<std::optional<json::object>> inspectContainerOrNull(docker::Docker& docker, std::string name) {
  co_return co_await unlessMissing(docker.inspectContainer(std::move(name)));
}

awaitable<std::optional<json::object>> inspectVolumeOrNull(docker::Docker& docker, std::string name) {
  co_return co_await unlessMissing(docker.inspectVolume(std::move(name)));
}

awaitable<std::optional<json::object>> inspectNetworkOrNull(docker::Docker& docker, std::string name) {
  co_return co_await unlessMissing(docker.inspectNetwork(std::move(name)));
}

awaitable<std::optional<json::object>> inspectImageOrNull(docker::Docker& docker, std::string image) {
  co_return co_await unlessMissing(docker.inspectImage(std::move(image)));
}

awaitable<std::unique_ptr<ByteSource>> archiveOrNull(docker::Docker& docker, std::string id,
                                                     std::string path) {
  auto stream = co_await unlessMissing(docker.getArchive(std::move(id), std::move(path)));
  co_return stream ? std::move(*stream) : nullptr;
}

awaitable<bool> removeContainerIfExists(docker::Docker& docker, std::string name) {
  co_return co_await doneUnless(docker.remove(std::move(name)), missingOrGoing);
}

awaitable<bool> removeVolumeIfExists(docker::Docker& docker, std::string name) {
  co_return co_await doneUnless(docker.removeVolume(std::move(name), false), isMissing);
}

awaitable<bool> removeNetworkIfExists(docker::Docker& docker, std::string name) {
  co_return co_await doneUnless(docker.removeNetwork(std::move(name)), isMissing);
}

awaitable<bool> stopIfRunning(docker::Docker& docker, std::string name, int graceSeconds) {
  // The client answers false for the engine's 304 (already stopped).
  auto stopped = co_await unlessMissing(docker.stop(std::move(name), graceSeconds));
  co_return stopped.value_or(false);
}

awaitable<bool> connectUnlessConnected(docker::Docker& docker, std::string network, std::string container) {
  co_return co_await doneUnless(docker.connect(std::move(network), std::move(container)), alreadyConnected);
}

awaitable<bool> disconnectIfConnected(docker::Docker& docker, std::string network, std::string container) {
  co_return co_await doneUnless(docker.disconnect(std::move(network), std::move(container), true),
                                notConnected);
}

}  // namespace qv::agent
