// The system-service helper (`--register-startup`) in a private mount namespace, where a temp
// directory stands in for /etc/systemd/system and a recording program for /usr/bin/systemctl;
// and the launcher's browser start through a recording xdg-open.
#include "harness.hpp"

#include "qv/process.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace qv::test {
namespace {

using namespace std::chrono_literals;

// A program that appends its arguments to `log`, prints the content of `failFile` (when that
// exists) to standard error and then exits with 1.
void recordingProgram(const fs::path& path, const fs::path& log, const fs::path& failFile = {}) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path);
  // "$*" joins the arguments with spaces, so each call becomes one line of the log. The paths sit
  // in single quotes and must not contain one themselves.
  out << "#!/bin/sh\nprintf '%s\\n' \"$*\" >>'" << log.string() << "'\n";
  // The script looks for the file each time it runs, so a test can switch the failure on after the
  // program has been written.
  if (!failFile.empty())
    out << "if [ -f '" << failFile.string() << "' ]; then cat '" << failFile.string()
        << "' >&2; exit 1; fi\n";
  out << "exit 0\n";
  // Closing flushes the script and gives up the write handle. Linux refuses to execute a file that
  // is still open for writing.
  out.close();
  ::chmod(path.c_str(), 0755);
}

// Fixture that runs the real binary's helper as root while its writes and its systemctl calls land
// under root_.
class ServiceHelper : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
    fs::create_directories(units_);
    recordingProgram(systemctl_, root_.path() / "systemctl.log", root_.path() / "systemctl.fail");
  }

  // Runs the helper with `input` on standard input and returns its exit code and output. The
  // default environment makes account 1000 the caller through sudo.
  ProgramRun helper(const std::string& input, Headers env = {{"SUDO_UID", "1000"}}) {
    // the caller's environment minus the ids the helper reads, plus the case's own
    std::vector<std::string> args = {"-u", "SUDO_UID", "-u", "PKEXEC_UID"};
    for (const auto& [name, value] : env) args.push_back(name + "=" + value);
    // The bind mounts exist only in the new mount namespace and vanish with the process. The &&
    // chain matters: if either mount fails, the helper does not start, so it cannot write to the
    // host's own unit directory. The lone "sh" fills $0, which makes the two paths and the binary
    // $1, $2 and $3.
    args.insert(args.end(),
                {"unshare", "--mount", "--", "sh", "-c",
                 "mount --bind \"$1\" /etc/systemd/system && mount --bind \"$2\" /usr/bin/systemctl && "
                 "exec \"$3\" --register-startup",
                 "sh", units_.string(), systemctl_.string(), QV_BINARY});
    const auto r = process::run({.program = "env", .args = args, .stdinData = input});
    return {r.exitCode, r.out, r.err};
  }

  // Returns the calls made since the last time it was asked and deletes the log, so each check
  // sees only its own step. No log means no calls and gives an empty string.
  std::string systemctlCalls() {
    const auto log = root_.path() / "systemctl.log";
    std::string calls = fs::exists(log) ? readFile(log) : "";
    fs::remove(log);
    return calls;
  }

  TempDir root_;
  // These initialisers build on each other, so root_, units_ and unit_ must stay in this order.
  fs::path units_ = root_.path() / "system";
  fs::path unit_ = units_ / "quorvelin-local.service";
  fs::path systemctl_ = root_.path() / "systemctl";
};

TEST_F(ServiceHelper, ServerWritesAndEnablesTheUnitAndDesktopRemovesIt) {
  // Three lines: the mode, the program and the data directory. The space in the directory shows
  // that the unit quotes its paths.
  const std::string input = "server\n/opt/quorvelin/bin/quorvelin\n/srv/quorvelin data\n";
  const ProgramRun server = helper(input);
  ASSERT_EQ(server.code, 0) << server.err;
  EXPECT_EQ(
      readFile(unit_),
      "# Quorvelin Local account 1000\n[Unit]\nDescription=Quorvelin Local\nAfter=network.target "
      "docker.service\n[Service]\nUser=1000\nExecStart=\"/opt/quorvelin/bin/quorvelin\" serve --data-dir "
      "\"/srv/quorvelin data\"\nRestart=on-failure\nRestartSec=5\n[Install]\nWantedBy=multi-user.target\n");
  EXPECT_EQ(systemctlCalls(), "daemon-reload\nenable quorvelin-local.service\n");

  // registering again for the same account replaces it
  ASSERT_EQ(helper(input).code, 0);
  EXPECT_EQ(systemctlCalls(), "daemon-reload\nenable quorvelin-local.service\n");

  const ProgramRun desktop = helper("desktop\n/opt/quorvelin/bin/quorvelin\n/srv/quorvelin data\n");
  ASSERT_EQ(desktop.code, 0) << desktop.err;
  EXPECT_FALSE(fs::exists(unit_));
  // The unit is disabled first and systemd reloads afterwards, the reverse of the order used for
  // enabling.
  EXPECT_EQ(systemctlCalls(), "disable quorvelin-local.service\ndaemon-reload\n");

  // without a unit, "desktop" only reloads
  ASSERT_EQ(helper("desktop\n/opt/quorvelin/bin/quorvelin\n/srv/quorvelin data\n").code, 0);
  EXPECT_EQ(systemctlCalls(), "daemon-reload\n");
}

TEST_F(ServiceHelper, TheAccountComesFromSudoThenPkexecThenRoot) {
  const std::string input = "server\n/opt/q/quorvelin\n/srv/q\n";
  // With both ids set the sudo one wins, with only the pkexec one that is used, and with neither
  // the account is 0.
  const struct {
    Headers env;
    std::string firstLine;
  } cases[] = {
      {{{"SUDO_UID", "1000"}, {"PKEXEC_UID", "1001"}}, "# Quorvelin Local account 1000\n"},
      {{{"PKEXEC_UID", "1001"}}, "# Quorvelin Local account 1001\n"},
      {{}, "# Quorvelin Local account 0\n"},
  };
  for (const auto& c : cases) {
    // The previous case left a unit owned by another account, which the helper would refuse to
    // replace.
    fs::remove(unit_);
    const ProgramRun run = helper(input, c.env);
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_TRUE(readFile(unit_).starts_with(c.firstLine)) << readFile(unit_);
  }
}

TEST_F(ServiceHelper, RefusesAnotherAccountsUnitAndBadInput) {
  const std::string foreign = "# Quorvelin Local account 1001\n[Unit]\n";
  std::ofstream(unit_) << foreign;
  for (const std::string mode : {"server", "desktop"}) {
    const ProgramRun run = helper(mode + "\n/opt/q/quorvelin\n/srv/q\n");
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.err, "Error: A different installation owns the system startup entry.\n");
  }
  EXPECT_EQ(readFile(unit_), foreign);
  EXPECT_EQ(systemctlCalls(), "");

  // The foreign unit is still in place during these cases, yet the error is about the
  // configuration, so the input is checked before the ownership.
  const std::string inputs[] = {
      "server\n/opt/q/quorvelin\n/srv/q\nextra\n",  // a fourth line
      "server\n/opt/q/quorvelin\n/srv/$q\n",        // "$" in the data directory
      "server\n/opt/q/quorvelin\n/srv/100%\n",
      "server\n/opt/q/quor\"velin\n/srv/q\n",
      "server\n/opt/q/quor\\velin\n/srv/q\n",
      "server\nopt/q/quorvelin\n/srv/q\n",  // relative
      "server\n/opt/q/quorvelin\n",
      "both\n/opt/q/quorvelin\n/srv/q\n",
  };
  for (const auto& input : inputs) {
    const ProgramRun run = helper(input);
    EXPECT_EQ(run.code, 1) << input;
    EXPECT_EQ(run.err, "Error: Invalid service configuration\n") << input;
  }
  EXPECT_EQ(readFile(unit_), foreign);
}

TEST_F(ServiceHelper, AFailingSystemctlFailsTheHelperWithItsMessage) {
  std::ofstream(root_.path() / "systemctl.fail")
      << "\n  Failed to connect to bus: No such file or directory\n"
      << std::string(700, 'x') << "\n";
  const ProgramRun run = helper("server\n/opt/q/quorvelin\n/srv/q\n");
  EXPECT_EQ(run.code, 1);
  // The helper trims the blank space around the message and then cuts it to 600 characters. The
  // first line takes 52 with its newline, so 548 of the 700 x remain.
  const std::string message =
      ("Failed to connect to bus: No such file or directory\n" + std::string(700, 'x')).substr(0, 600);
  EXPECT_EQ(run.err, "Error: " + message + "\n");
  // The recording program logs its arguments before it fails, so the failed reload is listed and
  // the missing enable shows that the helper stopped there.
  EXPECT_EQ(systemctlCalls(), "daemon-reload\n");  // nothing after the failure
}

TEST(BrowserLaunch, OpensTheDashboardWithXdgOpenOrPrintsTheHint) {
  Controller running;
  running.createOwner();
  TempDir fakes, empty;
  const fs::path log = fakes.path() / "xdg-open.log";
  recordingProgram(fakes.path() / "xdg-open", log);
  const std::string port = std::to_string(running.port());
  const std::string address = "http://127.0.0.1:" + port + "/";
  // PATH is replaced as a whole, so only an xdg-open in the given directory can be found. The fake
  // still works there because it names /bin/sh in full and uses nothing but shell built-ins.
  auto open = [&](const fs::path& path) {
    return process::run(
        {.program = "env",
         .args = {"-u", "SSH_CONNECTION", "-u", "QUORVELIN_HEADLESS", "USER=ada", "PATH=" + path.string(),
                  QV_BINARY, "open", "--data-dir", running.dir().string(), "--port", port}});
  };

  const auto opened = open(fakes.path());
  EXPECT_EQ(opened.exitCode, 0) << opened.err;
  EXPECT_EQ(opened.out, "Quorvelin is open in your browser.\n");
  // started, not awaited
  for (int i = 0; i < 100 && !(fs::exists(log) && readFile(log).ends_with("\n")); ++i)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(readFile(log), address + "\n");

  // no browser to start: the launcher still succeeds and says how to get there
  const auto hinted = open(empty.path());
  EXPECT_EQ(hinted.exitCode, 0) << hinted.err;
  // The same port stands on both sides of the tunnel, so the address printed below it works
  // unchanged on the user's computer. The name ada comes from USER.
  EXPECT_EQ(hinted.out, "From your computer, run:\n  ssh -N -L " + port + ":127.0.0.1:" + port +
                            " ada@server\nThen open this private link:\n" + address + "\n");
}

}  // namespace
}  // namespace qv::test
