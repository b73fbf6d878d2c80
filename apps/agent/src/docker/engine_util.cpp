#include "docker/engine_util.hpp"

#include "qv/log.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <memory>

namespace qv::agent {

// The result points into root, so it is valid only while root lives and is not changed. An empty
// path gives nullptr.
const json::value* valueAt(const json::object& root, std::initializer_list<std::string_view> path) {
  const json::object* object = &root;
  const json::value* value = nullptr;
  for (auto key : path) {
    if (!object) return nullptr;
    value = object->if_contains(key);
    if (!value) return nullptr;
    // Becomes null when the value is not an object. That is fine for the last key, but a further
    // key then ends the walk with nullptr: for {"a": 5}, the path a gives 5 and the path a, b
    // gives nullptr.
    object = value->if_object();
  }
  return value;
}

std::string stringAt(const json::object& root, std::initializer_list<std::string_view> path) {
  const json::value* v = valueAt(root, path);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// An absent value, one of another type and a real false all give false; use valueAt where the
// difference matters.
bool boolAt(const json::object& root, std::initializer_list<std::string_view> path) {
  const json::value* v = valueAt(root, path);
  return v && v->is_bool() && v->get_bool();
}

// Unlike stringAt and boolAt, this tells "absent" from a zero value. Fractions are cut towards
// zero, so 2.9 gives 2.
std::optional<std::int64_t> integerAt(const json::object& root,
                                      std::initializer_list<std::string_view> path) {
  const json::value* v = valueAt(root, path);
  if (!v) return std::nullopt;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64()) return std::int64_t(v->get_uint64());
  if (v->is_double()) return std::int64_t(v->get_double());
  return std::nullopt;
}

std::string idOf(const json::object& object) {
  return stringAt(object, {"Id"});
}

std::string inspectLabel(const json::object& inspect, std::string_view key) {
  // The label key is one step of the path, so dots in a label's name do not split it.
  return stringAt(inspect, {"Config", "Labels", key});
}

std::string listLabel(const json::object& entry, std::string_view key) {
  return stringAt(entry, {"Labels", key});
}

std::string listedName(const json::object& entry) {
  const json::value* names = entry.if_contains("Names");
  if (!names || !names->is_array() || names->get_array().empty()) return "";
  const json::value& first = names->get_array().front();
  if (!first.is_string()) return "";
  std::string name(first.get_string());
  return name.starts_with("/") ? name.substr(1) : name;
}

// The error must not be null, since rethrowing a null exception_ptr is undefined. Only an
// EngineError carries a status to compare; any other exception gives false.
bool hasStatus(const std::exception_ptr& error, int status) {
  try {
    std::rethrow_exception(error);
  } catch (const docker::EngineError& e) {
    return e.status() == status;
  } catch (...) {
    return false;
  }
}

awaitable<int> runToEnd(docker::Docker& docker, json::object body, std::string* output) {
  std::string id = co_await docker.createContainer("", std::move(body));
  std::exception_ptr failure;
  int code = -1;
  try {
    co_await docker.start(id);
    code = co_await docker.wait(id);
    if (output) {
      std::unique_ptr<ByteSource> logs = co_await docker.logs(id, false, -1);
      for (;;) {
        std::optional<std::string> piece = co_await logs->read();
        if (!piece) break;
        *output += *piece;
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  co_await removeLeftover(docker, id, "engine", "container " + id);
  if (failure) std::rethrow_exception(failure);
  co_return code;
}

awaitable<void> ensureBridgeNetwork(docker::Docker& docker, std::string name) {
  auto existing = co_await inspectNetworkOrNull(docker, name);
  // Only existence counts: a network of this name with another driver is accepted as it is.
  if (existing) co_return;
  std::exception_ptr failure;
  try {
    json::object body{{"Name", name}, {"Driver", "bridge"}};
    co_await docker.createNetwork(std::move(body));
  } catch (...) {
    failure = std::current_exception();
  }
  // Another request created it in between.
  if (failure && !hasStatus(failure, 409)) std::rethrow_exception(failure);
}

namespace {

struct Latch {
  explicit Latch(std::size_t count) : left(count) {}
  std::atomic<std::size_t> left;
  CancelSignal done;
};

}  // namespace

awaitable<void> runAll(std::vector<awaitable<void>> tasks) {
  // With no tasks nothing would ever count down to zero, and the wait below would not end.
  if (tasks.empty()) co_return;
  auto latch = std::make_shared<Latch>(tasks.size());
  auto executor = co_await asio::this_coro::executor;
  for (auto& task : tasks) {
    // Each completion handler holds the latch through a shared_ptr, so the counter and the signal
    // stay valid until the last handler is done with them.
    asio::co_spawn(executor, std::move(task), [latch](std::exception_ptr error) {
      if (error) qv::log::line("engine", "a parallel task failed unexpectedly");
      // fetch_sub returns the value before the subtraction: three tasks see 3, 2 and 1, and just
      // the one that sees 1 gives the signal.
      if (latch->left.fetch_sub(1) == 1) latch->done.cancel();
    });
  }
  co_await latch->done.wait();
}

}  // namespace qv::agent
