// Runtime provisioning: the install route's checks, the background run that installs, repairs
// or upgrades the workload host and writes its outcome to the settings, the start-up resume,
// and the keep-alive process of the Windows edition.
#pragma once

#include "engine/engine_client.hpp"
#include "qv/async.hpp"
#include "qv/http_server.hpp"
#include "qv/process.hpp"
#include "runtime/config.hpp"

#include <boost/json/object.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace qv::store {
class Database;
}

namespace qv::runtime {

// Where the workload host lives: the machine itself, or a WSL2 distribution.
enum class Edition { Linux, Windows };

// What the program carries for the workload host: the install script, byte for byte, and the
// agent's build context (a gzip tar).
struct InstallPayload {
  std::string script;
  std::string context;
};

inline constexpr std::string_view kStepPreparingDistribution = "Preparing the Quorvelin WSL2 distribution";
inline constexpr std::string_view kStepBuildingAgent =
    "Preparing quota storage and building the project agent";
inline constexpr std::string_view kStepStarting = "Starting the workload engine";
inline constexpr std::string_view kStepReady = "Workload engine ready";
inline constexpr std::string_view kNotReady =
    "The private agent did not become ready. Check the installation log and retry.";
inline constexpr std::string_view kNotAnswering = "The workload agent is not answering.";
inline constexpr std::string_view kEngineNotAnswering =
    "The workload agent answers, but its container engine does not.";
inline constexpr std::string_view kAlreadyRunning = "Installation is already running.";

struct ProvisioningOptions {
  std::filesystem::path dataDir;
  std::shared_ptr<store::Database> db;
  std::shared_ptr<const engine::EngineClient> engine;
  std::string credential;
  Edition edition = Edition::Linux;
  InstallPayload payload;
  std::filesystem::path launcher;  // the installed launcher, run through pkexec when not root
  bool root = false;               // the controller runs as root: the script runs directly
  std::filesystem::path systemdDir = "/run/systemd/system";  // present where systemd runs (Linux)
  // Registers the startup entry for a mode (blocking); throws Error.
  std::function<void(const std::string& mode)> registerStartup;
  // Brings the loopback bridges in line with the project ports; empty where none exist.
  std::function<awaitable<void>()> syncBridges;
  int readinessAttempts = 40;
  std::chrono::milliseconds readinessPause{500};
  // While a once-ready runtime is in "error", the agent is asked again after these pauses,
  // doubling from the first up to the last; a ready one is checked after every last pause.
  std::chrono::milliseconds recoveryPause{1000};
  std::chrono::milliseconds recoveryPauseMax{15000};
};

class Provisioning : public std::enable_shared_from_this<Provisioning> {
 public:
  explicit Provisioning(ProvisioningOptions options);

  AsyncMutex& installLock() { return installLock_; }

  // The whole run with the held lock; writes the outcome and then releases the lock.
  awaitable<void> provision(RuntimeConfig config, AsyncMutex::Guard lock);
  // provision() in a background task on the current executor.
  void start(RuntimeConfig config, AsyncMutex::Guard lock);
  // Once per controller start; `wasReady` tells whether the runtime had been ready.
  awaitable<void> resume(bool wasReady);
  // Makes sure the keep-alive process of the distribution runs (Windows edition).
  void keepAlive();
  // In the background, at most one at a time: a "ready" runtime whose agent, or the agent's
  // container engine, stops answering becomes "error", and a once-ready runtime in "error" is
  // asked again on a bounded back-off and becomes "ready" when both answer.
  void watchForRecovery();

  const ProvisioningOptions& options() const { return options_; }

 private:
  awaitable<void> steps(const RuntimeConfig& config);
  awaitable<bool> engineAnswers();
  // What the watch sees: the agent and its container engine answer, or the step text of what
  // does not.
  awaitable<std::optional<std::string_view>> whatFails();
  awaitable<void> setStep(std::string_view text);
  awaitable<void> installWorkloadHost(const RuntimeConfig& config);
  awaitable<void> recover();

  ProvisioningOptions options_;
  AsyncMutex installLock_;
  std::mutex keepAliveLock_;
  process::Child keepAlive_;
  std::atomic<bool> watching_{false};
};

}  // namespace qv::runtime
