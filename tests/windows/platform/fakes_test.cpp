// The fake powershell.exe and wsl.exe that the provisioning tests under Wine drive: what they
// record and how they answer, as the tests of those paths rely on.
#include "qv/process.hpp"
#include "windows/platform/windows_support.hpp"

#include <gtest/gtest.h>

namespace qv::process {
namespace {

using wintest::CallLog;
using wintest::ScopedEnv;
using wintest::TempDir;
namespace fs = std::filesystem;

// A failed assertion in SetUp skips the test body, so no test goes on to start the system's own
// powershell.exe or wsl.exe when the fakes are not found.
class FakePrograms : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(wintest::fakesOnPath()); }
  CallLog log_;
  TempDir dir_;
};

TEST_F(FakePrograms, PowershellRunsTheWslScriptsOutcome) {
  const fs::path marker = dir_.path() / "wsl-restart.pending";
  Options o;
  o.program = "powershell.exe";
  // The fake looks for "Ubuntu-24.04" in the argument after -Command; that text alone selects the
  // WSL branch.
  o.args = {"-NoProfile", "-NonInteractive", "-Command", "... Ubuntu-24.04 ..."};
  o.env = {{"QUORVELIN_WSL_MARKER", win32::narrow(marker.native())}, {"QUORVELIN_INSTANCE", "0123456789"}};
  {
    ScopedEnv missing("QV_FAKE_WSL_STATE", "missing");
    const Result r = run(o);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.err, "Restart Windows to finish enabling WSL2. Then reopen Quorvelin.\r\n");
    EXPECT_EQ(wintest::readFile(marker), "waiting");
  }
  // The scope has ended, so the state is no longer "missing": the fake takes its other branch,
  // deletes the marker written above and exits 0.
  EXPECT_EQ(run(o).exitCode, 0);
  EXPECT_FALSE(fs::exists(marker));
  ASSERT_EQ(log_.calls().size(), 2u);
  EXPECT_EQ(log_.args(log_.calls()[0]), o.args);
  // QV_FAKE_WSL_STATE was set during this call but is absent here, because the fake leaves
  // QV_FAKE_* out of its record.
  EXPECT_EQ(log_.env(log_.calls()[0]), (std::vector<std::string>{"QUORVELIN_INSTANCE=0123456789",
                                                                 "QUORVELIN_WSL_MARKER=" + o.env[0].second}));

  // Any other script: the answer the test asks for.
  ScopedEnv code("QV_FAKE_POWERSHELL_EXIT", "1");
  ScopedEnv text("QV_FAKE_POWERSHELL_STDERR", "The operation was canceled by the user.\r\n");
  o.args = {"-NoProfile", "-Command", "$p=Start-Process powershell.exe -Verb RunAs"};
  const Result r = run(o);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "The operation was canceled by the user.\r\n");
}

TEST_F(FakePrograms, WslInstallReadsItsInputAndKeepAliveSleeps) {
  const fs::path up = dir_.path() / "agent-up";
  ScopedEnv touch("QV_FAKE_WSL_TOUCH", win32::narrow(up.native()));
  Options install;
  install.program = "wsl.exe";
  // The quotes, line feeds and empty argument are easily damaged when a list is joined into one
  // Windows command line. The fake records what it received after parsing, so the comparison below
  // covers the whole round trip.
  install.args = {"--distribution",
                  "Quorvelin-0123456789",
                  "--user",
                  "root",
                  "--exec",
                  "bash",
                  "-c",
                  "set -e\necho \"installing\"\n",
                  "install",
                  "24",
                  "",
                  "x"};
  // This makes 64 + 1 + 100000 + 1 = 100066 bytes, more than a default pipe buffer holds, so run
  // must keep feeding the child while it reads.
  install.stdinData = std::string(64, 'e') + "\n" + std::string(100000, 'c') + "\n";
  EXPECT_EQ(run(install).exitCode, 0);
  EXPECT_TRUE(fs::exists(up));
  ASSERT_EQ(log_.calls(), std::vector<std::string>{"0001-wsl"});
  EXPECT_EQ(log_.args("0001-wsl"), install.args);
  EXPECT_EQ(log_.input("0001-wsl"), *install.stdinData);
  {
    ScopedEnv failing("QV_FAKE_WSL_EXIT", "1");
    EXPECT_EQ(run(install).exitCode, 1);
  }

  Options status;
  status.program = "wsl.exe";
  status.args = {"--status"};
  EXPECT_EQ(run(status).exitCode, 0);
  {
    ScopedEnv absent("QV_FAKE_WSL_STATUS", "50");
    EXPECT_EQ(run(status).exitCode, 50);
  }

  Options keepAlive;
  keepAlive.program = "wsl.exe";
  keepAlive.args = {"-d", "Quorvelin-0123456789", "-u", "root", "--exec", "sleep", "infinity"};
  Child sleeper = spawn(keepAlive);
  ::Sleep(300);
  // Had the arguments missed the keep-alive branch, the fake would have exited at once, well
  // within the 300 ms.
  EXPECT_FALSE(sleeper.finished());
  sleeper.kill();
  // The fake never wakes by itself, so wait can return only because of the kill; 143 is the exit
  // code reported for that.
  EXPECT_EQ(sleeper.wait(), 143);
}

}  // namespace
}  // namespace qv::process
