// Small helpers over the Docker interface that every layer above it shares: reading the
// engine's JSON replies, telling tolerated engine answers (404, "already so") from failures,
// one-shot containers, and running a set of tasks side by side.
#pragma once

#include "docker/docker.hpp"
#include "docker/lookup.hpp"

#include <boost/json.hpp>

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::agent {

namespace json = boost::json;

// The value at a path of object keys, or nullptr.
const json::value* valueAt(const json::object& root, std::initializer_list<std::string_view> path);
// The string at a path; "" when absent or not a string.
std::string stringAt(const json::object& root, std::initializer_list<std::string_view> path);
bool boolAt(const json::object& root, std::initializer_list<std::string_view> path);
std::optional<std::int64_t> integerAt(const json::object& root, std::initializer_list<std::string_view> path);

// The engine identifier ("Id") of an inspected or listed object.
std::string idOf(const json::object& object);

// A label of an inspected container (Config.Labels) or of a listed container or volume
// (Labels); "" when absent.
std::string inspectLabel(const json::object& inspect, std::string_view key);
std::string listLabel(const json::object& entry, std::string_view key);
// A listed container's first name without the leading "/".
std::string listedName(const json::object& entry);

// Whether the failure is an EngineError with that status.
bool hasStatus(const std::exception_ptr& error, int status);

// Creates a one-shot container from `body`, starts it, waits for its end and removes it in every
// case (a failed removal is only logged); returns its exit code. With `output`, its logs are
// collected first (a container with a terminal gives them unmultiplexed).
awaitable<int> runToEnd(docker::Docker& docker, json::object body, std::string* output = nullptr);
// Creates the network (bridge) unless it exists; a concurrent creation counts as done.
awaitable<void> ensureBridgeNetwork(docker::Docker& docker, std::string name);

// Runs the tasks concurrently and returns when all have ended. Failures are not collected:
// each task handles its own.
awaitable<void> runAll(std::vector<awaitable<void>> tasks);

}  // namespace qv::agent
