#include "docker/docker.hpp"

namespace qv::agent::docker {

// Each awaits into a local before it throws ("await into a local", qv/deadline.hpp).

awaitable<json::object> Docker::inspectImage(std::string image) {
  auto answer = co_await tryInspectImage(std::move(image));
  co_return orThrow(std::move(answer));
}

awaitable<json::object> Docker::inspectContainer(std::string id) {
  auto answer = co_await tryInspectContainer(std::move(id));
  co_return orThrow(std::move(answer));
}

awaitable<bool> Docker::stop(std::string id, int graceSeconds) {
  auto answer = co_await tryStop(std::move(id), graceSeconds);
  co_return orThrow(std::move(answer));
}

awaitable<void> Docker::remove(std::string id) {
  auto answer = co_await tryRemove(std::move(id));
  orThrow(std::move(answer));
}

awaitable<std::unique_ptr<ByteSource>> Docker::getArchive(std::string id, std::string path) {
  auto answer = co_await tryGetArchive(std::move(id), std::move(path));
  co_return orThrow(std::move(answer));
}

awaitable<json::object> Docker::inspectVolume(std::string name) {
  auto answer = co_await tryInspectVolume(std::move(name));
  co_return orThrow(std::move(answer));
}

awaitable<void> Docker::removeVolume(std::string name, bool force) {
  auto answer = co_await tryRemoveVolume(std::move(name), force);
  orThrow(std::move(answer));
}

awaitable<json::object> Docker::inspectNetwork(std::string name) {
  auto answer = co_await tryInspectNetwork(std::move(name));
  co_return orThrow(std::move(answer));
}

awaitable<void> Docker::removeNetwork(std::string name) {
  auto answer = co_await tryRemoveNetwork(std::move(name));
  orThrow(std::move(answer));
}

awaitable<void> Docker::connect(std::string network, std::string container, json::object endpoint) {
  auto answer = co_await tryConnect(std::move(network), std::move(container), std::move(endpoint));
  orThrow(std::move(answer));
}

awaitable<void> Docker::disconnect(std::string network, std::string container, bool force) {
  auto answer = co_await tryDisconnect(std::move(network), std::move(container), force);
  orThrow(std::move(answer));
}

}  // namespace qv::agent::docker
