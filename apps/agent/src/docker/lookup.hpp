// Engine calls where "nothing there" is an expected answer: lookups return an empty optional and
// removals report whether anything was removed, so callers branch on values. This is the one
// place that reads the engine's "missing" and "already so" refusals (docker::Answer) as answers.
#pragma once

#include "docker/docker.hpp"

#include <boost/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qv::agent {

namespace json = boost::json;

awaitable<std::optional<json::object>> inspectContainerOrNull(docker::Docker& docker, std::string name);
awaitable<std::optional<json::object>> inspectVolumeOrNull(docker::Docker& docker, std::string name);
awaitable<std::optional<json::object>> inspectNetworkOrNull(docker::Docker& docker, std::string name);
awaitable<std::optional<json::object>> inspectImageOrNull(docker::Docker& docker, std::string image);
// The tar stream of `path` inside the container; null when the container or the path is missing.
awaitable<std::unique_ptr<ByteSource>> archiveOrNull(docker::Docker& docker, std::string id,
                                                     std::string path);

// Each returns false when the object was not there.
awaitable<bool> removeContainerIfExists(docker::Docker& docker, std::string name);
awaitable<bool> removeVolumeIfExists(docker::Docker& docker, std::string name);
awaitable<bool> removeNetworkIfExists(docker::Docker& docker, std::string name);
// Removes a container that has served its turn. A failed removal is logged under `tag` as "could
// not remove <what>", not thrown, so that the caller's own failure stays the one reported.
awaitable<void> removeLeftover(docker::Docker& docker, std::string id, std::string_view tag,
                               std::string what);
// As removeNetworkIfExists, telling a network that containers still use from a failure.
enum class NetworkRemoval { removed, missing, inUse };
awaitable<NetworkRemoval> removeNetworkUnlessInUse(docker::Docker& docker, std::string name);
// False when the container is missing or already stopped.
awaitable<bool> stopIfRunning(docker::Docker& docker, std::string name, int graceSeconds);
// False when the container is on the network already, or either is gone (the engine answers
// 403 or 404 for those, depending on its version).
awaitable<bool> connectUnlessConnected(docker::Docker& docker, std::string network, std::string container);
// False when the container is not on the network, or either is gone.
awaitable<bool> disconnectIfConnected(docker::Docker& docker, std::string network, std::string container);

}  // namespace qv::agent
