#include "runtime/provisioning.hpp"

#include "qv/error.hpp"
#include "qv/log.hpp"
#include "runtime/host_install.hpp"
#include "runtime/logged_command.hpp"
#include "store/database.hpp"
#include "store/runtime_settings.hpp"

#include <algorithm>

namespace qv::runtime {

namespace fs = std::filesystem;
namespace settings = store::runtime_settings;
using engine::Verb;

namespace {

// Rethrows the stored exception to get at its type. The pointer must not be null; both callers
// test it first.
std::string failureText(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const Error& e) {
    return e.chain();
  } catch (const std::exception& e) {
    return e.what();
  }
}

// An escape from a background task is logged; the run itself writes its own outcome.
struct LogEscape {
  void operator()(std::exception_ptr failure) const {
    if (failure) log::line("runtime", "provisioning task failed: " + failureText(failure));
  }
};

awaitable<void> runInBackground(std::shared_ptr<Provisioning> self, RuntimeConfig config,
                                AsyncMutex::Guard lock) {
  co_await self->provision(std::move(config), std::move(lock));
}

// The strings are copied into this frame because the lambda refers to them while the database call
// is awaited. State and step go through one setState call, as they belong together.
awaitable<void> writeState(store::Database& db, std::string runtime, std::string step) {
  co_await db.run([&runtime, &step](db::Connection& c) { settings::setState(c, runtime, step); });
}

}  // namespace

Provisioning::Provisioning(ProvisioningOptions options) : options_(std::move(options)) {}

void Provisioning::start(RuntimeConfig config, AsyncMutex::Guard lock) {
  // shared_from_this requires that a shared_ptr already owns this object. The call returns without
  // waiting for the run, and the lock travels with the task, so it stays held meanwhile.
  asio::co_spawn(Runtime::current().io(),
                 runInBackground(shared_from_this(), std::move(config), std::move(lock)), LogEscape{});
}

awaitable<void> Provisioning::setStep(std::string_view text) {
  const std::string step(text);
  // Changes the step text alone; the runtime state is left as it was until the run writes its
  // outcome.
  co_await options_.db->run([&step](db::Connection& c) { store::setSetting(c, "step", step); });
}

awaitable<bool> Provisioning::engineAnswers() {
  try {
    // Any JSON answer will do: the engine is up.
    co_await options_.engine->request(Verb::get, std::string(agent_contract::route::kCatalog));
    co_return true;
  } catch (const Error&) {
    co_return false;
  }
}

awaitable<std::optional<std::string_view>> Provisioning::whatFails() {
  try {
    co_await options_.engine->identityCheck();
  } catch (const Error&) {
    co_return kNotAnswering;
  }
  // The agent's health answer asks its engine; a proven agent that answers it with an error
  // has lost the engine.
  try {
    co_await options_.engine->request(Verb::get, std::string(agent_contract::route::kHealth));
  } catch (const Error&) {
    co_return kEngineNotAnswering;
  }
  co_return std::nullopt;
}

awaitable<void> Provisioning::provision(RuntimeConfig config, AsyncMutex::Guard lock) {
  std::exception_ptr failure;
  try {
    co_await steps(config);
  } catch (...) {
    failure = std::current_exception();
  }
  std::string runtime = "ready";
  std::string step(kStepReady);
  if (failure) {
    std::error_code ec;
    runtime = fs::exists(options_.dataDir / "wsl-restart.pending", ec) ? "restart" : "error";
    step = failureText(failure);
  }
  try {
    co_await writeState(*options_.db, runtime, step);
  } catch (const std::exception& e) {
    // The runtime stays "installing" until the next start or retry.
    log::line("runtime", std::string("could not write the provisioning outcome: ") + e.what());
  }
  log::line("runtime", "provisioning ended: " + runtime);
  lock.unlock();
  watchForRecovery();
}

awaitable<void> Provisioning::steps(const RuntimeConfig& config) {
  // 1. The startup entry, when the mode changed since it was last registered.
  const auto progress = co_await options_.db->run([](db::Connection& c) { return settings::read(c); });
  if (progress.startup != config.mode) {
    const std::string mode = config.mode;
    if (options_.registerStartup) {
      const auto& registrar = options_.registerStartup;
      auto work = [&registrar, &mode] { registrar(mode); };
      co_await offload(work);
    }
    co_await options_.db->run([&mode](db::Connection& c) { store::setSetting(c, "startup", mode); });
  }
  // 2. An agent that already answers needs no installation.
  const bool installed = co_await engineAnswers();
  if (!installed) {
    co_await installWorkloadHost(config);
    // 8. Readiness.
    bool ready = false;
    for (int attempt = 0; attempt < options_.readinessAttempts && !ready; ++attempt) {
      ready = co_await engineAnswers();
      if (!ready) co_await sleepFor(options_.readinessPause);
    }
    if (!ready) throw Error(std::string(kNotReady));
  }
  // 9. Transport.
  const std::string mode = co_await options_.engine->transport();
  co_await options_.db->run([&mode](db::Connection& c) { store::setSetting(c, "portTransport", mode); });
  // 10. Bridges.
  if (options_.syncBridges) co_await options_.syncBridges();
}

awaitable<void> Provisioning::installWorkloadHost(const RuntimeConfig& config) {
  if (options_.payload.script.empty() || options_.payload.context.empty())
    throw Error(std::string(kNoInstaller));
  const fs::path dataDir = options_.dataDir;
  if (options_.edition == Edition::Windows) {
    co_await setStep(kStepPreparingDistribution);
    const LoggedCommand wsl = wslScriptCommand(dataDir, config);
    auto prepare = [&dataDir, &wsl] { loggedCommand(dataDir, wsl); };
    co_await offload(prepare);
    keepAlive();
    co_await setStep(kStepBuildingAgent);
    const LoggedCommand install =
        wslInstallCommand(distributionName(dataDir), options_.payload.script,
                          scriptInputs(config, options_.payload, options_.credential, ""));
    auto work = [&dataDir, &install] { loggedCommand(dataDir, install); };
    co_await offload(work);
    co_return;
  }
  // The script would refuse with advice for a workload environment this edition does not have.
  if (std::error_code ec; !fs::is_directory(options_.systemdDir, ec)) throw Error(std::string(kNoSystemd));
  co_await setStep(kStepBuildingAgent);
  // On Linux the configured location is the script's base directory.
  const ScriptInputs inputs = scriptInputs(config, options_.payload, options_.credential, config.location);
  if (options_.root) {
    const LoggedCommand install = directInstallCommand(options_.payload.script, inputs);
    const std::string base = inputs.base;
    auto work = [&dataDir, &install, &base] {
      waitForEarlierScript(base);
      loggedCommand(dataDir, install);
    };
    co_await offload(work);
    co_return;
  }
  if (!onPath("pkexec")) throw Error(std::string(kNeedsRoot));
  const LoggedCommand install = pkexecInstallCommand(options_.launcher, inputs);
  auto work = [&dataDir, &install] { return runLogged(dataDir, install); };
  const int code = co_await offload(work);
  // pkexec's own refusals: the request was dismissed, or no agent could ask for approval.
  if (code == 126 || code == 127) throw Error(std::string(kNeedsRoot), Error(stoppedMessage(dataDir)));
  if (code != 0) throw Error(stoppedMessage(dataDir));
}

void Provisioning::keepAlive() {
  // Makes the check and the spawn one step, so two callers cannot both start a process. A child
  // that has finished is replaced by a new one.
  std::lock_guard lock(keepAliveLock_);
  if (keepAlive_.pid() > 0 && !keepAlive_.finished()) return;
  keepAlive_ = process::spawn(keepAliveCommand(distributionName(options_.dataDir)));
}

void Provisioning::watchForRecovery() {
  if (watching_.exchange(true)) return;
  asio::co_spawn(
      Runtime::current().io(), [self = shared_from_this()]() -> awaitable<void> { co_await self->recover(); },
      LogEscape{});
}

awaitable<void> Provisioning::recover() {
  struct Done {
    std::atomic<bool>& flag;
    ~Done() { flag = false; }
  } done{watching_};
  auto pause = options_.recoveryPause;
  for (;;) {
    co_await sleepFor(pause);
    pause = std::min(pause * 2, options_.recoveryPauseMax);
    const auto progress = co_await options_.db->run([](db::Connection& c) { return settings::read(c); });
    if (!progress.runtime) co_return;
    if (*progress.runtime == "ready") {
      pause = options_.recoveryPauseMax;
      const auto failing = co_await whatFails();
      if (!failing) continue;
      // The overview must not say "ready" for an agent or engine that is gone.
      const std::string step(*failing);
      const bool marked = co_await options_.db->run(
          [&step](db::Connection& c) { return settings::markUnreachable(c, step); });
      if (marked) log::line("runtime", step);
      pause = options_.recoveryPause;
      continue;
    }
    // A run meanwhile ("installing") writes its own outcome; keep watching.
    if (*progress.runtime != "error") continue;
    if (options_.edition == Edition::Windows) {
      try {
        keepAlive();
      } catch (const Error& e) {
        log::line("runtime", "could not start the keep-alive: " + e.message());
      }
    }
    if (co_await whatFails()) continue;
    const std::string step(kStepReady);
    const bool recovered =
        co_await options_.db->run([&step](db::Connection& c) { return settings::recoverFromError(c, step); });
    if (recovered) log::line("runtime", "the agent answers again: ready");
  }
}

awaitable<void> Provisioning::resume(bool wasReady) {
  const auto progress = co_await options_.db->run([](db::Connection& c) { return settings::read(c); });
  if (!progress.config) co_return;
  const auto config = parseConfig(*progress.config);
  if (!config) {
    log::line("runtime", "the stored runtime configuration is unreadable");
    co_return;
  }
  // An agent that is only late must not leave an earlier "error" standing, nor a gone one "ready".
  watchForRecovery();
  if (progress.runtime != "installing" && progress.runtime != "restart") co_return;
  AsyncMutex::Guard lock = co_await installLock_.lock();
  if (wasReady) {
    if (options_.edition == Edition::Windows) {
      // The engine check below decides what happens next; a keep-alive that cannot start
      // is only worth a line.
      try {
        keepAlive();
      } catch (const Error& e) {
        log::line("runtime", "could not start the keep-alive: " + e.message());
      }
    }
    const bool answers = co_await engineAnswers();
    if (answers) {
      co_await writeState(*options_.db, "ready", std::string(kStepReady));
      co_return;
    }
  }
  co_await provision(*config, std::move(lock));
}

}  // namespace qv::runtime
