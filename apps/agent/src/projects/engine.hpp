// The project lifecycle on the container engine: turns a project specification into a
// container with its volume, network, limits and secrets, and starts, stops, restarts,
// reconfigures (with rollback), resets and deletes it; answers state, readiness and usage;
// runs the SSH sidecar and console commands; and recovers work a crash interrupted.
// Mutating calls expect the caller to hold the project's operation lock.
#pragma once

#include "docker/docker.hpp"
#include "projects/config.hpp"
#include "projects/secret_cache.hpp"
#include "projects/spec.hpp"
#include "storage/storage.hpp"

#include <boost/json.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qv::agent {

namespace json = boost::json;

struct ContainerState {
  bool exists = false;
  bool running = false;
  bool ready = false;
  std::string health = "none";  // "none", "starting", "healthy", "unhealthy"
  std::optional<std::string> startedAt;
  std::optional<int> exitCode;

  boost::json::object toJson() const;
};

struct ProjectUsage {
  std::optional<std::int64_t> diskMb;
  int restartCount = 0;
  std::optional<std::string> startedAt;

  boost::json::object toJson() const;
};

struct ContainerUsage {
  std::string projectId;
  bool running = false;
  double cpu = 0;
  std::int64_t memMb = 0;
  std::int64_t memLimitMb = 0;
  std::int64_t netRx = 0;
  std::int64_t netTx = 0;
  std::optional<std::int64_t> diskMb;

  boost::json::object toJson() const;
};

struct HostStats {
  std::int64_t cores = 0;
  std::string architecture;
  std::optional<std::string> provisioningError;
  double cpuPct = 0;
  std::int64_t memTotalMb = 0;
  std::int64_t memUsedMb = 0;
  std::int64_t netRxBytes = 0;
  std::int64_t netTxBytes = 0;
  std::int64_t containersRunning = 0;
  std::int64_t containersTotal = 0;
  std::int64_t dockerDiskMb = 0;

  boost::json::object toJson() const;
};

// What an inspected container says about its state before the port probe runs.
struct StateAssessment {
  ContainerState state;
  std::optional<int> probePort;  // set when the port must answer before `ready` holds
};
StateAssessment assessState(const boost::json::object& inspect, std::int64_t nowMs);
// Milliseconds since the epoch of an engine time stamp (RFC 3339, nanoseconds allowed);
// nullopt for the zero time or text that is not one.
std::optional<std::int64_t> parseEngineTime(std::string_view text);
// The image reference a container was created from (not the pinned identifier).
std::string imageReference(const boost::json::object& inspect);

class ProjectEngine {
 public:
  ProjectEngine(AgentConfig config, std::shared_ptr<docker::Docker> docker);
  ~ProjectEngine();

  // Returns the container identifier. `pinnedImage` is an image identifier the caller has
  // pulled already (reconfiguration).
  awaitable<std::string> createProject(ProjectSpec spec,
                                       std::optional<std::string> pinnedImage = std::nullopt);
  awaitable<void> startProject(std::string id, bool recover = true);
  awaitable<void> stopProject(std::string id);
  awaitable<void> restartProject(std::string id);
  awaitable<ContainerState> getState(std::string id);
  awaitable<std::string> resetProject(ProjectSpec spec);
  awaitable<std::string> reconfigureProject(ProjectSpec spec);
  awaitable<void> recoverReconfiguration(std::string id);
  // Before the API accepts requests: volume work, reconfigurations and snapshots left behind.
  awaitable<void> recoverInterruptedOperations();
  awaitable<void> waitUntilReady(std::string id);
  awaitable<void> destroyProject(std::string id);

  awaitable<ProjectUsage> projectUsage(std::string id);
  awaitable<std::vector<ContainerUsage>> containerStats();
  awaitable<HostStats> hostStats();

  awaitable<void> enableSsh(std::string id, std::string publicKey, int publicPort);
  awaitable<void> disableSsh(std::string id);
  // The console output of `rcon-cli <command>`, trimmed (Java Minecraft only).
  awaitable<std::string> runConsoleCommand(std::string id, std::string command);
  // True when qv-<id> runs the Java Minecraft image (console and terminal use rcon-cli).
  awaitable<bool> isJavaMinecraft(std::string id);

  // Redelivers cached secrets into every running project container that needs them; one
  // container's failure is logged and the rest go on.
  awaitable<void> reconcileSecrets();
  awaitable<void> ensureWorkloadNetwork();
  awaitable<void> reconcileCaddyNetworks();
  // Joins the edge container to the networks of route targets named qv-<id>.
  awaitable<void> reconcileCaddyRoutes(std::vector<std::string> targets);

  SecretCache& secrets() { return secrets_; }
  storage::Storage& storage() { return storage_; }
  const AgentConfig& config() const { return config_; }

 private:
  struct DiskUsage {
    std::map<std::string, std::int64_t> volumes;
    std::int64_t layers = 0;
    bool ok = false;
  };

  awaitable<void> startContainer(std::string name, json::object inspect, bool recover);
  awaitable<void> writeSecrets(std::string container, SecretMap secrets);
  awaitable<void> attachEdge(std::string id);
  awaitable<void> teardownNetwork(std::string id);
  awaitable<void> removeProjectData(std::string id);
  awaitable<std::string> replaceContainer(ProjectSpec spec, std::string pinned, json::object old,
                                          bool wasRunning);
  awaitable<void> restoreRetained(std::string id, json::object retained, bool running);
  awaitable<bool> probe(std::string id, int port, std::string network);
  awaitable<DiskUsage> diskUsage();
  awaitable<void> sampleContainer(json::object entry, ContainerUsage* out, std::int64_t* memUsed);
  awaitable<void> joinNetwork(std::string network, std::exception_ptr* failure);

  AgentConfig config_;
  std::shared_ptr<docker::Docker> docker_;
  SecretCache secrets_;
  storage::Storage storage_;

  AsyncMutex diskLock_;
  std::optional<DiskUsage> disk_;
  std::chrono::steady_clock::time_point diskTime_;
};

}  // namespace qv::agent
