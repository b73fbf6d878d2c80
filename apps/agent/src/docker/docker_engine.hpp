// Private to the Docker client: the Docker implementation over the engine's Unix socket. Its
// operations are split over docker_client.cpp (engine, images, containers), docker_exec.cpp
// (exec, logs, stats, archives) and docker_resources.cpp (volumes, disk usage, networks).
#pragma once

#include "docker/docker_http.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qv::agent::docker::detail {

struct Reply {
  unsigned status = 0;
  std::string body;
};

// "filters" for the engine's list calls: every label filter must hold.
std::string labelFilters(const std::vector<std::string>& labels);
json::value parseReply(const std::string& body);
json::object replyObject(const std::string& body);

class Engine final : public Docker {
 public:
  explicit Engine(std::string socketPath) : socketPath_(std::move(socketPath)) {}

  awaitable<json::object> info() override;
  awaitable<void> pull(std::string image) override;
  awaitable<json::object> inspectImage(std::string image) override;

  awaitable<std::string> createContainer(std::string name, json::object config) override;
  awaitable<json::object> inspectContainer(std::string id) override;
  awaitable<json::array> listContainers(std::vector<std::string> labelFilters) override;
  awaitable<bool> start(std::string id) override;
  awaitable<bool> stop(std::string id, int graceSeconds) override;
  awaitable<void> restart(std::string id, int graceSeconds) override;
  awaitable<void> rename(std::string id, std::string newName) override;
  awaitable<void> remove(std::string id) override;
  awaitable<int> wait(std::string id) override;
  awaitable<void> update(std::string id, json::object resources) override;

  awaitable<ExecResult> exec(std::string id, ExecOptions options, std::optional<std::string> input) override;
  awaitable<std::unique_ptr<ExecSession>> execAttached(std::string id, ExecOptions options,
                                                       std::string* execId) override;
  awaitable<void> resizeExec(std::string execId, int cols, int rows) override;
  awaitable<json::object> inspectExec(std::string execId) override;

  awaitable<std::unique_ptr<ReadStream>> logs(std::string id, bool follow, int tail) override;
  awaitable<std::unique_ptr<ReadStream>> stats(std::string id) override;
  awaitable<json::object> statsOnce(std::string id) override;

  awaitable<std::unique_ptr<ReadStream>> getArchive(std::string id, std::string path) override;
  awaitable<void> putArchive(std::string id, std::string path, Source& tar) override;

  awaitable<json::object> createVolume(json::object body) override;
  awaitable<json::object> inspectVolume(std::string name) override;
  awaitable<json::array> listVolumes(std::vector<std::string> labelFilters) override;
  awaitable<void> removeVolume(std::string name, bool force) override;
  awaitable<json::object> diskUsage() override;

  awaitable<std::string> createNetwork(json::object body) override;
  awaitable<json::object> inspectNetwork(std::string name) override;
  awaitable<json::array> listNetworks(std::vector<std::string> labelFilters) override;
  awaitable<void> removeNetwork(std::string name) override;
  awaitable<void> connect(std::string network, std::string container, json::object endpoint) override;
  awaitable<void> disconnect(std::string network, std::string container, bool force) override;

 private:
  // "/v1.NN" + path: the API version agreed with the engine on first use.
  awaitable<std::string> versioned(std::string path);
  // Opens a call and reads its header; an error status is thrown as EngineError.
  awaitable<std::shared_ptr<Conn>> open(bhttp::verb method, std::string path,
                                        std::optional<json::value> body = std::nullopt, bool upgrade = false);
  // A whole exchange; statuses from 400 up are thrown as EngineError.
  awaitable<Reply> call(bhttp::verb method, std::string path, std::optional<json::value> body = std::nullopt);
  awaitable<json::object> callObject(bhttp::verb method, std::string path,
                                     std::optional<json::value> body = std::nullopt);
  awaitable<std::string> createExec(std::string id, ExecOptions options, bool attachStdin);
  awaitable<int> exitCodeOf(std::string execId);

  std::string socketPath_;
  std::mutex versionMutex_;
  std::string version_;
};

}  // namespace qv::agent::docker::detail
