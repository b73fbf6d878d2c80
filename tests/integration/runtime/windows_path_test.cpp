// The Windows edition's provisioning against small stand-ins for powershell.exe and wsl.exe,
// found by name on PATH, which record their arguments and answer as the real programs do.
#include "integration/runtime/engine_standin.hpp"
#include "integration/runtime/files.hpp"
#include "qv/agent_protocol.hpp"
#include "qv/crypto.hpp"
#include "runtime/host_install.hpp"
#include "runtime/provisioning.hpp"
#include "store/database.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <signal.h>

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

const std::string kCredential(64, 'e');

// powershell.exe: the WSL script's outcome is read from "wsl-state" beside it: "missing" asks
// for a Windows restart (exit 2 with the marker), anything else removes the marker.
constexpr const char* kPowershell = R"(#!/bin/bash
here=$(dirname "$0")
{ printf '%s|' "$1" "$2" "$3" "$#"; printf '%s|' "$QUORVELIN_WSL_LOCATION" "$QUORVELIN_WSL_MARKER" "$QUORVELIN_INSTANCE"; echo; } >> "$here/powershell.calls"
[[ "$4" == *"Ubuntu-24.04"* ]] || exit 9
if [[ $(cat "$here/wsl-state") == missing ]]; then
  printf waiting > "$QUORVELIN_WSL_MARKER"
  echo 'Restart Windows to finish enabling WSL2. Then reopen Quorvelin.' >&2
  exit 2
fi
rm -f "$QUORVELIN_WSL_MARKER"
)";

// wsl.exe: the keep-alive sleeps (and leaves its pid), the install script runs here.
constexpr const char* kWsl = R"(#!/bin/bash
here=$(dirname "$0")
# The keep-alive runs beside the install script, so each keeps its own record.
calls=wsl.calls
[[ "$1" == -d && "$6" == sleep ]] && calls=keepalive.calls
{ printf '%s|' "${@:1:8}"; echo; } >> "$here/$calls"
if [[ "$1" == -d && "$6" == sleep ]]; then
  echo $$ >> "$here/keepalive.pids"
  exec sleep 600
fi
if [[ "$1" == --distribution ]]; then
  shift 5
  exec "$@"
fi
exit 1
)";

// Puts the two scripts in front of PATH and gives each test its own data directory, agent and
// database. The scripts write their records beside themselves in bin_, and the tests read them
// there.
class WindowsPath : public ::testing::Test {
 protected:
  WindowsPath()
      : data_(tmp_.path() / "data"),
        bin_(tmp_.path() / "bin"),
        up_(tmp_.path() / "agent-up"),
        agent_([this](const SeenRequest& req) { return answer(req); }),
        oldPath_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    crypto::init();
    fs::create_directories(data_);
    fs::create_directories(bin_);
    writeProgram(bin_ / "powershell.exe", kPowershell);
    writeProgram(bin_ / "wsl.exe", kWsl);
    ::setenv("PATH", (bin_.string() + ":" + oldPath_).c_str(), 1);
    store::runSchema(data_);
    db_ = std::make_shared<store::Database>(data_);
  }

  ~WindowsPath() override {
    ::setenv("PATH", oldPath_.c_str(), 1);
    std::ifstream pids(bin_ / "keepalive.pids");
    // The script writes its own pid and then calls exec, which keeps the pid, so these numbers
    // name the sleep processes. They would otherwise outlive the test by up to ten minutes.
    for (int pid; pids >> pid;) ::kill(pid, SIGKILL);
  }

  std::string answer(const SeenRequest& req) const {
    return fs::exists(up_) ? test::agentReply(req, kCredential, "udp") : "";
  }

  std::shared_ptr<Provisioning> provisioning(std::string script) {
    ProvisioningOptions o;
    o.dataDir = data_;
    o.db = db_;
    o.engine = std::make_shared<engine::EngineClient>(std::make_shared<http::HttpClient>(), kCredential,
                                                      agent_.port());
    o.credential = kCredential;
    o.edition = Edition::Windows;
    o.payload = InstallPayload{std::move(script), "context"};
    o.registerStartup = [](const std::string&) {};
    o.syncBridges = [this]() -> awaitable<void> {
      // Counted so that a test can tell which runs got as far as syncing the bridges.
      ++bridgeSyncs_;
      co_return;
    };
    o.readinessPause = std::chrono::milliseconds(50);
    return std::make_shared<Provisioning>(std::move(o));
  }

  static awaitable<int> provision(Provisioning* p) {
    AsyncMutex::Guard lock = co_await p->installLock().lock();
    RuntimeConfig config{"desktop", 2048, 24, ""};
    co_await p->provision(std::move(config), std::move(lock));
    co_return 0;
  }

  // Takes an existing object, so a test can run the same Provisioning twice and the second run
  // meets what the first left in it.
  void run(Provisioning& p) {
    Runtime runtime;
    runtime.run([&p] { return provision(&p); });
  }

  std::optional<std::string> setting(const char* key) { return store::getSetting(data_, key); }
  // Each call replaces the file, so the next powershell.exe run sees only the latest state.
  void state(const char* text) { std::ofstream(bin_ / "wsl-state") << text; }
  // Creating the file is what makes the agent start answering, so this script stands for an
  // installation that works.
  std::string touchUp() const { return "echo installing; touch '" + up_.string() + "'"; }

  qv::testing::TempDir tmp_;
  fs::path data_, bin_, up_;
  EngineStandIn agent_;
  std::string oldPath_;
  std::shared_ptr<store::Database> db_;
  int bridgeSyncs_ = 0;
};

TEST_F(WindowsPath, RestartMarkerThenInstallationOnTheNextRun) {
  const fs::path marker = data_ / "wsl-restart.pending";
  const std::string tag = instanceTag(data_);
  auto p = provisioning(touchUp());

  state("missing");
  run(*p);
  EXPECT_EQ(setting("runtime"), "restart");
  EXPECT_EQ(readAll(marker), "waiting");
  // The text the script wrote to stderr becomes the step, with its final line break.
  EXPECT_EQ(setting("step"),
            "Installation stopped. Restart Windows to finish enabling WSL2. Then reopen Quorvelin.\n");
  // The record holds the first three arguments, then 4 as the argument count, then the three
  // environment values. The fourth argument is the script text, which is checked inside
  // powershell.exe and not recorded.
  EXPECT_EQ(readAll(bin_ / "powershell.calls"), "-NoProfile|-NonInteractive|-Command|4|" + data_.string() +
                                                    "\\workloads\\" + tag + "|" + marker.string() + "|" +
                                                    tag + "|\n");
  // Exit code 2 ends the run before wsl.exe is called for the installation.
  EXPECT_FALSE(fs::exists(bin_ / "wsl.calls"));

  state("ready");
  run(*p);
  EXPECT_EQ(setting("runtime"), "ready");
  EXPECT_EQ(setting("portTransport"), "udp");
  // One sync after two runs: the run that ended in "restart" made none.
  EXPECT_EQ(bridgeSyncs_, 1);
  EXPECT_FALSE(fs::exists(marker));
  const std::string name = "Quorvelin-" + tag;
  // wsl.exe records up to eight arguments, and this call has seven. It knows the keep-alive by
  // "sleep" in sixth place and keeps it in a file apart, because the two calls overlap and their
  // order in one file would vary.
  EXPECT_EQ(readAll(bin_ / "keepalive.calls"), "-d|" + name + "|-u|root|--exec|sleep|infinity|\n");
  EXPECT_EQ(readAll(bin_ / "wsl.calls"),
            "--distribution|" + name + "|--user|root|--exec|bash|-c|" + touchUp() + "|\n");

  // A later repair finds the keep-alive process still running and starts no second one.
  fs::remove(up_);
  run(*p);
  EXPECT_EQ(setting("runtime"), "ready");
  std::ifstream pids(bin_ / "keepalive.pids");
  // Every keep-alive start adds one pid, so a count of one after the repair proves that none was
  // added.
  EXPECT_EQ(std::distance(std::istream_iterator<int>(pids), std::istream_iterator<int>()), 1);
}

TEST_F(WindowsPath, FailingInstallScriptEndsInErrorWithTheLogTail) {
  state("ready");
  // The old log is one byte over 2,000,000 and must move whole to install.previous.log, which
  // leaves the new log to start empty.
  std::ofstream(data_ / "install.log") << std::string(2'000'001, 'o');
  auto p = provisioning("for c in a b c d e; do head -c 1000 /dev/zero | tr '\\0' $c; done; exit 1");
  run(*p);
  EXPECT_EQ(setting("runtime"), "error");
  EXPECT_EQ(fs::file_size(data_ / "install.previous.log"), 2'000'001u);
  const std::string log = readAll(data_ / "install.log");
  // The script prints 5 times 1000 bytes, so exactly 5000 means that nothing of the old log is
  // left. It is an ASSERT because substr(3400) throws on a log shorter than that.
  ASSERT_EQ(log.size(), 5000u);
  // 5000 less 3400 leaves the last 1600 bytes: 600 of "d" and 1000 of "e".
  EXPECT_EQ(setting("step"), "Installation stopped. " + log.substr(3400));
}

}  // namespace
}  // namespace qv::runtime
