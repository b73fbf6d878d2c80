// An in-memory container engine behind the agent's Docker interface: containers, volumes,
// networks and images with the engine's names, statuses and inspect shapes the agent reads,
// plus failure injection, so decisions above the engine get fast tests without one.
#pragma once

#include "docker/docker.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qv::testing {

namespace json = boost::json;
using agent::docker::EngineError;

class FakeDocker : public agent::docker::Docker {
 public:
  struct Container {
    std::string id;
    std::string name;
    json::object body;  // the create body
    bool running = false;
    int exitCode = 0;
    std::vector<std::string> networks;
  };

  // The next `times` calls of `op` ("start", "stop", "rename", "remove", "createContainer",
  // "exec", "pull", ...) on `target` (a name or an identifier; "" for any) fail with `status`.
  void failOn(std::string op, std::string target, int status = 500, int times = 1000);
  // A container as a previous agent left it; returns its identifier.
  std::string addContainer(std::string name, json::object labels, bool running,
                           std::string image = "busybox");
  void addVolume(std::string name, json::object labels = {});
  // The exit code of an exec whose command line contains `text` (default 0).
  void execExitCode(std::string text, int code) { execCodes_[std::move(text)] = code; }
  // A container named `name` ends with `code` as soon as it starts.
  void exitOnStart(std::string name, int code) { exitOnStart_[std::move(name)] = code; }

  const Container* container(const std::string& nameOrId) const;
  bool hasVolume(const std::string& name) const { return volumes_.contains(name); }
  bool hasNetwork(const std::string& name) const { return networks_.contains(name); }
  // Every call made, as "op target", in order.
  const std::vector<std::string>& calls() const { return calls_; }
  // The command lines of every exec, words joined by spaces.
  const std::vector<std::string>& execs() const { return execs_; }
  // The containers' names, sorted; one-shot helpers included while they exist.
  std::vector<std::string> containerNames() const;

  awaitable<json::object> info() override;
  awaitable<void> ping() override;
  // An engine that takes volume subpath mounts.
  awaitable<int> apiMinor() override { co_return 45; }
  awaitable<void> pull(std::string image) override;
  awaitable<agent::docker::Answer<json::object>> tryInspectImage(std::string image) override;
  awaitable<std::string> createContainer(std::string name, json::object config) override;
  awaitable<agent::docker::Answer<json::object>> tryInspectContainer(std::string id) override;
  awaitable<json::array> listContainers(std::vector<std::string> labelFilters) override;
  awaitable<bool> start(std::string id) override;
  awaitable<agent::docker::Answer<bool>> tryStop(std::string id, int graceSeconds) override;
  awaitable<void> restart(std::string id, int graceSeconds) override;
  awaitable<void> rename(std::string id, std::string newName) override;
  awaitable<agent::docker::Answer<void>> tryRemove(std::string id) override;
  awaitable<int> wait(std::string id) override;
  awaitable<void> update(std::string id, json::object resources) override;
  awaitable<agent::docker::ExecResult> exec(std::string id, agent::docker::ExecOptions options,
                                            std::optional<std::string> input) override;
  awaitable<std::unique_ptr<agent::docker::ExecSession>> execAttached(std::string id,
                                                                      agent::docker::ExecOptions options,
                                                                      std::string* execId) override;
  awaitable<void> resizeExec(std::string execId, int cols, int rows) override;
  awaitable<json::object> inspectExec(std::string execId) override;
  awaitable<std::unique_ptr<ByteSource>> logs(std::string id, bool follow, int tail) override;
  awaitable<std::unique_ptr<ByteSource>> stats(std::string id) override;
  awaitable<json::object> statsOnce(std::string id) override;
  awaitable<agent::docker::Answer<std::unique_ptr<ByteSource>>> tryGetArchive(std::string id,
                                                                              std::string path) override;
  awaitable<void> putArchive(std::string id, std::string path, ByteSource& tar) override;
  awaitable<json::object> createVolume(json::object body) override;
  awaitable<agent::docker::Answer<json::object>> tryInspectVolume(std::string name) override;
  awaitable<json::array> listVolumes(std::vector<std::string> labelFilters) override;
  awaitable<agent::docker::Answer<void>> tryRemoveVolume(std::string name, bool force) override;
  awaitable<json::object> diskUsage() override;
  awaitable<std::string> createNetwork(json::object body) override;
  awaitable<agent::docker::Answer<json::object>> tryInspectNetwork(std::string name) override;
  awaitable<json::array> listNetworks(std::vector<std::string> labelFilters) override;
  awaitable<agent::docker::Answer<void>> tryRemoveNetwork(std::string name) override;
  awaitable<agent::docker::Answer<void>> tryConnect(std::string network, std::string container,
                                                    json::object endpoint) override;
  awaitable<agent::docker::Answer<void>> tryDisconnect(std::string network, std::string container,
                                                       bool force) override;

 private:
  // The calls above as the engine makes them: a refusal is thrown, and answerOf turns it into one.
  awaitable<json::object> fakeInspectImage(std::string image);
  awaitable<json::object> fakeInspectContainer(std::string id);
  awaitable<bool> fakeStop(std::string id, int graceSeconds);
  awaitable<void> fakeRemove(std::string id);
  awaitable<std::unique_ptr<ByteSource>> fakeGetArchive(std::string id, std::string path);
  awaitable<json::object> fakeInspectVolume(std::string name);
  awaitable<void> fakeRemoveVolume(std::string name, bool force);
  awaitable<json::object> fakeInspectNetwork(std::string name);
  awaitable<void> fakeRemoveNetwork(std::string name);
  awaitable<void> fakeConnect(std::string network, std::string container, json::object endpoint);
  awaitable<void> fakeDisconnect(std::string network, std::string container, bool force);
  struct Fault {
    std::string op;
    std::string target;
    int status;
    int times;
  };

  void enter(const std::string& op, const std::string& target);
  Container& find(const std::string& nameOrId);
  std::map<std::string, Container>::iterator lookup(const std::string& nameOrId);
  json::object inspectOf(const Container& c) const;

  std::map<std::string, Container> containers_;  // by identifier
  std::map<std::string, json::object> volumes_;
  std::map<std::string, json::object> networks_;
  std::vector<Fault> faults_;
  std::map<std::string, int> execCodes_;
  std::map<std::string, int> exitOnStart_;
  std::vector<std::string> calls_;
  std::vector<std::string> execs_;
  int serial_ = 0;
};

// Runs a coroutine to its end on a private context; its exception comes out here.
template <class T>
T runSync(awaitable<T> task) {
  boost::asio::io_context io;
  std::exception_ptr failure;
  std::optional<T> result;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e) result = std::move(value);
  });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

inline void runSync(awaitable<void> task) {
  boost::asio::io_context io;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace qv::testing
