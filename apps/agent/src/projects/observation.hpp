// What the engine says about projects: a container's state and readiness (with a port probe
// where the workload has one), the readiness wait, and usage figures per project, per container
// and for the host.
#pragma once

#include "docker/docker.hpp"
#include "storage/storage.hpp"

#include <boost/json.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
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
  std::optional<double> cpuLimit;  // cores, from the container's limit
  // Whether the volume's size is capped (quota-backed storage, production mode only).
  bool storageEnforced = false;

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

class Observation {
 public:
  Observation(std::shared_ptr<docker::Docker> docker, storage::Storage& storage)
      : docker_(std::move(docker)), storage_(storage) {}

  awaitable<ContainerState> getState(std::string id);
  // Until the project is ready; Error 500 once it has exited with an error or after 180 s.
  awaitable<void> waitUntilReady(std::string id);
  awaitable<ProjectUsage> projectUsage(std::string id);
  awaitable<std::vector<ContainerUsage>> containerStats();
  awaitable<HostStats> hostStats();

 private:
  struct DiskUsage {
    std::map<std::string, std::int64_t> volumes;
    std::int64_t layers = 0;
    bool ok = false;
  };

  // The port probe of one container start, shared: concurrent callers wait for the one in
  // flight, and a result is kept for kProbeValidity.
  struct SharedProbe {
    std::string key;  // the container and its start: a restart asks again
    std::shared_ptr<CancelSignal> done;
    bool ready = false;
    std::chrono::steady_clock::time_point at;
  };
  awaitable<bool> sharedProbe(std::string id, std::string key, int port, std::string network);
  bool probeAnswer(const std::string& id, const std::string& key);
  awaitable<bool> probe(std::string id, int port, std::string network);
  awaitable<DiskUsage> diskUsage();
  awaitable<void> sampleContainer(json::object entry, ContainerUsage* out, std::int64_t* memUsed);

  std::shared_ptr<docker::Docker> docker_;
  storage::Storage& storage_;

  std::mutex probesLock_;
  std::map<std::string, SharedProbe> probes_;  // by project

  AsyncMutex diskLock_;
  std::optional<DiskUsage> disk_;
  std::chrono::steady_clock::time_point diskTime_;
};

}  // namespace qv::agent
