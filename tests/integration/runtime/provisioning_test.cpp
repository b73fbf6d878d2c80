/*
 * Drives the Linux provisioning from start to end against a local agent and a shell script, and
 * judges it by what it leaves behind: stored settings, the install log, recorded script arguments
 * and the requests the agent saw. The file at up_ links the two sides, since the agent stays
 * silent until it exists and a script that "succeeds" creates it. Each run builds a new
 * Provisioning over the same data directory and database, so what carries over from one run to the
 * next is the stored state. The cases cover a fresh install, an agent already running, failures,
 * running without root, and resuming.
 */
#include "runtime/provisioning.hpp"
#include "integration/runtime/engine_standin.hpp"
#include "integration/runtime/files.hpp"
#include "qv/agent_protocol.hpp"
#include "qv/crypto.hpp"
#include "qv/error.hpp"
#include "runtime/host_install.hpp"
#include "store/database.hpp"
#include "store/runtime_settings.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace qv::runtime {
namespace {

namespace fs = std::filesystem;
using test::EngineStandIn;
using test::readAll;
using test::SeenRequest;
using test::writeProgram;

const std::string kCredential = std::string(32, 'a') + std::string(32, '5');
// The first bytes are not plain text, so the check of the script's input shows that the context
// travels encoded.
const std::string kContext = "\x1f\x8b stand-in build context";

// A data directory, a stand-in agent that answers once `up` exists, and a stand-in install
// script that records its arguments and input.
class ProvisioningTest : public ::testing::Test {
 protected:
  ProvisioningTest()
      : data_(tmp_.path() / "data"),
        up_(tmp_.path() / "agent-up"),
        agent_([this](const SeenRequest& req) { return answer(req); }) {
    crypto::init();
    fs::create_directories(data_);
    store::runSchema(data_);
    db_ = std::make_shared<store::Database>(data_);
  }

  std::string answer(const SeenRequest& req) const {
    // While the file is absent the connection is closed without a reply, which is how an agent
    // that is not up looks to the client.
    return fs::exists(up_) ? test::agentReply(req, kCredential, "none") : "";
  }

  // The stand-in install script: records, prints, then runs `tail` (which decides its end).
  std::string script(const std::string& tail) const {
    // printf repeats its format for each argument, so every value, even an empty one, is followed
    // by a bar. cat then reads the input to its end before the tail can exit, so the whole input
    // is on record even when the tail fails.
    return "printf '%s|' \"$0\" \"$@\" > '" + (tmp_.path() / "args").string() + "'\ncat > '" +
           (tmp_.path() / "stdin").string() + "'\necho building the agent\n" + tail + "\n";
  }

  ProvisioningOptions options(std::string scriptText) {
    ProvisioningOptions o;
    o.dataDir = data_;
    o.db = db_;
    o.engine = std::make_shared<engine::EngineClient>(std::make_shared<http::HttpClient>(), kCredential,
                                                      agent_.port());
    o.credential = kCredential;
    o.edition = Edition::Linux;
    o.payload = InstallPayload{std::move(scriptText), kContext};
    o.launcher = QV_BINARY;
    o.root = true;
    o.systemdDir = tmp_.path();
    o.registerStartup = [this](const std::string& mode) { registered_.push_back(mode); };
    // 40 attempts with pauses of 50 ms give the agent about two seconds to appear, so a case that
    // never gets ready does not hold up the suite.
    o.readinessAttempts = 40;
    o.readinessPause = std::chrono::milliseconds(50);
    return o;
  }

  static awaitable<int> provision(Provisioning* p, RuntimeConfig config) {
    // The install lock is taken first and then moved into provision, which owns it from there on.
    AsyncMutex::Guard lock = co_await p->installLock().lock();
    co_await p->provision(std::move(config), std::move(lock));
    co_return 0;
  }

  static awaitable<int> resumeRun(Provisioning* p, bool wasReady) {
    co_await p->resume(wasReady);
    co_return 0;
  }

  void run(ProvisioningOptions o, RuntimeConfig config = {"desktop", 2048, 24, ""}) {
    // p is declared before the runtime and so outlives it; the coroutine holds only a raw pointer
    // to it.
    auto p = std::make_shared<Provisioning>(std::move(o));
    Runtime runtime;
    runtime.run([&] { return provision(p.get(), config); });
  }

  void resume(ProvisioningOptions o, bool wasReady) {
    auto p = std::make_shared<Provisioning>(std::move(o));
    Runtime runtime;
    runtime.run([&] { return resumeRun(p.get(), wasReady); });
  }

  // Empty when the key was never stored, which the tests tell apart from a stored value.
  std::optional<std::string> setting(const char* key) { return store::getSetting(data_, key); }

  qv::testing::TempDir tmp_;
  fs::path data_, up_;
  EngineStandIn agent_;
  std::shared_ptr<store::Database> db_;
  std::vector<std::string> registered_;
};

TEST_F(ProvisioningTest, FreshInstallRunsTheScriptAsRootAndEndsReady) {
  run(options(script("touch '" + up_.string() + "'")));
  EXPECT_EQ(setting("runtime"), "ready");
  EXPECT_EQ(setting("step"), "Workload engine ready");
  EXPECT_EQ(setting("portTransport"), "none");
  EXPECT_EQ(setting("startup"), "desktop");
  EXPECT_EQ(registered_, std::vector<std::string>{"desktop"});
  // The first field is the script's $0, 24 is the disk value of the default config, and the double
  // bar at the end comes from an empty last argument.
  EXPECT_EQ(readAll(tmp_.path() / "args"),
            "install|24|" + agentVersion(kContext) + "|" + installationId(kCredential) + "||");
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(kContext.data());
  // The secret goes through standard input and does not appear among the arguments checked above:
  // one line for the credential, one for the context in base64.
  EXPECT_EQ(readAll(tmp_.path() / "stdin"),
            kCredential + "\n" + crypto::base64({bytes, kContext.size()}) + "\n");
  EXPECT_NE(readAll(data_ / "install.log").find("building the agent\n"), std::string::npos);
  // The credential went out only after proofs.
  for (const auto& req : agent_.seen()) {
    // The equality checks both directions: identity requests must lack the header, and every other
    // request must carry it.
    EXPECT_EQ(req.hasAuthorization(), !req.target.starts_with("/local/identity/")) << req.target;
  }
}

TEST_F(ProvisioningTest, RunningAgentSkipsTheInstallationAndTheSameModeRegistersOnce) {
  std::ofstream(up_) << "";
  // A script that exits 1 would turn the run into an error if it were started, so "ready" already
  // shows that it was skipped.
  run(options(script("exit 1")));
  run(options(script("exit 1")));
  EXPECT_EQ(setting("runtime"), "ready");
  EXPECT_FALSE(fs::exists(tmp_.path() / "args"));
  EXPECT_EQ(registered_, std::vector<std::string>{"desktop"});
  run(options(script("exit 1")), RuntimeConfig{"server", 2048, 24, ""});
  EXPECT_EQ(registered_, (std::vector<std::string>{"desktop", "server"}));
  EXPECT_EQ(setting("startup"), "server");
}

TEST_F(ProvisioningTest, FailuresEndInErrorWithTheirText) {
  // Writes 1000 bytes of each letter, 5000 in all. The step keeps the last 1600 bytes of the log,
  // here 600 of "d" and 1000 of "e".
  const std::string noisy = "for c in a b c d e; do head -c 1000 /dev/zero | tr '\\0' $c; done; exit 4";
  run(options(script(noisy)));
  EXPECT_EQ(setting("runtime"), "error");
  const std::string log = readAll(data_ / "install.log");
  EXPECT_EQ(setting("step"), "Installation stopped. " + log.substr(log.size() - 1600));

  auto neverReady = options(script("exit 0"));
  // The script succeeds but never brings the agent up, so every attempt is used; three keep the
  // wait short.
  neverReady.readinessAttempts = 3;
  run(std::move(neverReady));
  EXPECT_EQ(setting("runtime"), "error");
  EXPECT_EQ(setting("step"), kNotReady);

  auto refused = options(script("touch '" + up_.string() + "'"));
  // The missing args file below shows that startup is registered before the script runs. The mode
  // is "server" because the earlier runs used "desktop", and a mode already registered would not
  // be registered again.
  refused.registerStartup = [](const std::string&) {
    throw Error("A different installation owns the system startup entry.");
  };
  // Earlier runs in this test left the file behind, so it must go before its absence can prove
  // anything.
  fs::remove(tmp_.path() / "args");
  run(std::move(refused), RuntimeConfig{"server", 2048, 24, ""});
  EXPECT_EQ(setting("step"), "A different installation owns the system startup entry.");
  EXPECT_FALSE(fs::exists(tmp_.path() / "args"));

  run(options(""));
  EXPECT_EQ(setting("step"), kNoInstaller);

  // Without systemd the script never runs; the text names the way that works here.
  auto noSystemd = options(script("touch '" + up_.string() + "'"));
  noSystemd.systemdDir = tmp_.path() / "no-systemd";
  fs::remove(tmp_.path() / "args");
  run(std::move(noSystemd));
  EXPECT_EQ(setting("runtime"), "error");
  EXPECT_EQ(setting("step"), kNoSystemd);
  EXPECT_FALSE(fs::exists(tmp_.path() / "args"));
}

// PATH holds only the stand-ins of one case, so pkexec is found, or not, as the case says.
class PathOverride {
 public:
  // The old value is copied before setenv, which may invalidate the pointer from getenv. /usr/bin
  // and /bin stay on the path for the tools the scripts call, so a pkexec installed there can
  // still be found, but only after one in dir.
  explicit PathOverride(const fs::path& dir) : old_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    ::setenv("PATH", (dir.string() + ":/usr/bin:/bin").c_str(), 1);
  }
  ~PathOverride() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

TEST_F(ProvisioningTest, WithoutRootThePkexecHelperOrClearAdviceIsUsed) {
  const fs::path bin = tmp_.path() / "bin";
  fs::create_directories(bin);
  PathOverride path(bin);
  auto notRoot = [this] {
    auto o = options(script("touch '" + up_.string() + "'"));
    o.root = false;
    return o;
  };

  // This case needs a machine with no pkexec in the two system directories; elsewhere it is passed
  // over.
  if (!fs::exists("/usr/bin/pkexec") && !fs::exists("/bin/pkexec")) {
    run(notRoot());
    EXPECT_EQ(setting("runtime"), "error");
    EXPECT_EQ(setting("step"), kNeedsRoot);
  }

  // pkexec with no authentication agent to ask.
  writeProgram(
      bin / "pkexec",
      "#!/bin/sh\ncat >/dev/null\necho 'Error executing command as another user: No authentication agent "
      "found.' >&2\nexit 127\n");
  run(notRoot());
  EXPECT_EQ(setting("runtime"), "error");
  const std::string step = setting("step").value_or("");
  // The step leads with the advice about root and then gives the log text, so the reason pkexec
  // printed to stderr is kept.
  EXPECT_TRUE(step.starts_with(std::string(kNeedsRoot) + ": Installation stopped. ")) << step;
  EXPECT_NE(step.find("No authentication agent found."), std::string::npos) << step;

  // An approved pkexec runs the real helper, which reads the parameters this run sends: it
  // accepts them and stops only because this build carries no install script.
  writeProgram(bin / "pkexec", "#!/bin/sh\nprintf '%s|' \"$@\" > '" + (tmp_.path() / "pkexec-args").string() +
                                   "'\nexec \"$@\"\n");
  run(notRoot());
  // Only the program and one flag are on the command line; the parameters reach the helper through
  // the standard input that exec passes on.
  EXPECT_EQ(readAll(tmp_.path() / "pkexec-args"), std::string(QV_BINARY) + "|--prepare-runtime|");
  const std::string helperStep = setting("step").value_or("");
  EXPECT_TRUE(helperStep.starts_with("Installation stopped. ")) << helperStep;
  // The failure now comes from the helper and not from pkexec, so the step starts without the
  // advice about root.
  EXPECT_TRUE(helperStep.ends_with("\nError: " + std::string(kNoInstaller) + "\n")) << helperStep;
}

TEST_F(ProvisioningTest, ResumeFollowsTheStoredState) {
  const std::string config = toJson(RuntimeConfig{"desktop", 2048, 24, ""});
  auto c = store::openDatabase(data_);
  const auto install = script("touch '" + up_.string() + "'");

  // Nothing configured: nothing happens.
  resume(options(install), false);
  EXPECT_FALSE(setting("runtime"));

  // An "error" waits for the owner.
  store::runtime_settings::startInstallation(c, config);
  store::runtime_settings::setState(c, "error", "earlier failure");
  resume(options(install), false);
  EXPECT_EQ(setting("step"), "earlier failure");

  // A ready runtime whose agent answers comes back without installing.
  store::runtime_settings::setState(c, "ready", "Workload engine ready");
  // This moves "ready" to "installing", so the stored state no longer tells the two cases apart;
  // the true passed to resume carries that knowledge.
  ASSERT_TRUE(store::runtime_settings::markReadyAsResuming(c, kStepStarting));
  EXPECT_EQ(setting("runtime"), "installing");
  std::ofstream(up_) << "";
  resume(options(install), true);
  EXPECT_EQ(setting("runtime"), "ready");
  EXPECT_EQ(setting("step"), "Workload engine ready");
  EXPECT_FALSE(fs::exists(tmp_.path() / "args"));
  EXPECT_TRUE(registered_.empty());

  // One whose agent does not answer is repaired by the whole run.
  fs::remove(up_);
  ASSERT_TRUE(store::runtime_settings::markReadyAsResuming(c, kStepStarting));
  // wasReady is true again, but the agent is silent, so the script has to run and create the file.
  resume(options(install), true);
  EXPECT_EQ(setting("runtime"), "ready");
  EXPECT_TRUE(fs::exists(tmp_.path() / "args"));

  // An interrupted installation runs again.
  fs::remove(up_);
  fs::remove(tmp_.path() / "args");
  store::runtime_settings::setState(c, "installing",
                                    "Preparing quota storage and building the project agent");
  // With wasReady false, "installing" means a run that was cut short, and the script must run
  // again.
  resume(options(install), false);
  EXPECT_EQ(setting("runtime"), "ready");
  EXPECT_TRUE(fs::exists(tmp_.path() / "args"));
}

}  // namespace
}  // namespace qv::runtime
