/*
 * Starts real system programs and checks what the parent sees of them: output, exit code,
 * environment, open descriptors and failures to start. Most tests fill an Options, often through
 * shell(), and pass it to run(), which returns once the child has ended; spawn() instead hands
 * back a Child to wait for or kill. The cases rely on a Unix system with /bin/sh and /proc. Tests
 * that write files use a temporary directory named after the test's own pid, so parallel runs stay
 * apart.
 */
#include "qv/process.hpp"
#include "qv/error.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace qv::process {
namespace {

namespace fs = std::filesystem;

Options shell(const std::string& script) {
  Options o;
  o.program = "/bin/sh";
  o.args = {"-c", script};
  return o;
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(ProcessTest, CapturesBothStreamsAndExitCodes) {
  struct Case {
    std::string script;
    int exitCode;
    std::string out, err;
  } cases[] = {
      {"echo out; echo err >&2", 0, "out\n", "err\n"},
      {"printf 'a b'; exit 3", 3, "a b", ""},
      {"kill -TERM $$", 128 + 15, "", ""},
      {"kill -KILL $$", 128 + 9, "", ""},
  };
  // A child killed by a signal has no exit code of its own, so it is reported as 128 plus the
  // signal number, as shells do: SIGTERM gives 143 and SIGKILL 137.
  for (const auto& k : cases) {
    Result r = run(shell(k.script));
    EXPECT_EQ(r.exitCode, k.exitCode) << k.script;
    EXPECT_EQ(r.out, k.out) << k.script;
    EXPECT_EQ(r.err, k.err) << k.script;
  }
}

TEST(ProcessTest, ArgumentsAreNotInterpretedByAShell) {
  Options o;
  o.program = "printf";  // looked up on PATH
  // printf repeats its format for each argument, so every argument ends in its own bar. The last,
  // empty one shows only as the final lone bar, which would be absent if empty arguments were
  // dropped.
  o.args = {"%s|", "$HOME", "a b", "; echo no", ""};
  EXPECT_EQ(run(o).out, "$HOME|a b|; echo no||");
}

TEST(ProcessTest, FeedsStdinLargerThanAPipeWhileCapturing) {
  // Both directions exceed the pipe buffer: a writer that waits for its input to be taken
  // before reading the output would stall here.
  std::string input(1 << 20, 'x');
  input += "end";
  Options o;
  o.program = "cat";
  o.stdinData = input;
  Result r = run(o);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, input);

  Options none = shell("cat; echo done");
  EXPECT_EQ(run(none).out, "done\n") << "without stdin data the child reads /dev/null";

  Options ignores = shell("exit 0");
  // The input is larger than a pipe holds, so the child can exit while it is still being written.
  // The broken pipe that follows must neither fail the run nor kill the test through SIGPIPE.
  ignores.stdinData = input;
  EXPECT_EQ(run(ignores).exitCode, 0) << "a child that does not read its input is no failure";
}

TEST(ProcessTest, EnvironmentAdditionsOverrideAndKeepTheRest) {
  ::setenv("QV_PROCESS_TEST_KEPT", "kept", 1);
  Options o = shell("echo \"$QV_PROCESS_TEST_KEPT $QV_NEW $HOME_LIKE\"");
  o.env = {{"QV_NEW", "new value"}, {"HOME_LIKE", "x=y"}};
  EXPECT_EQ(run(o).out, "kept new value x=y\n");
  // This replaces the whole list of additions, so QV_NEW and HOME_LIKE are unset again and expand
  // to nothing, leaving the two spaces before the newline.
  o.env = {{"QV_PROCESS_TEST_KEPT", "replaced"}};
  EXPECT_EQ(run(o).out, "replaced  \n");
  ::unsetenv("QV_PROCESS_TEST_KEPT");
}

TEST(ProcessTest, ProgramThatCannotStartThrowsSystemMessage) {
  Options missing;
  missing.program = "qv-no-such-program-here";
  for (bool detached : {false, true}) {
    try {
      if (detached) {
        spawn(missing);
      } else {
        run(missing);
      }
      ADD_FAILURE() << "started a missing program";
    } catch (const Error& e) {
      // rfind from position 0 is a prefix test: the system's message must come first, and more
      // text may follow it.
      EXPECT_EQ(e.message().rfind("No such file or directory", 0), 0u) << e.message();
    }
  }
  Options notExecutable;
  notExecutable.program = "/etc/hostname";
  EXPECT_THROW(run(notExecutable), Error);
}

TEST(ProcessTest, AppendsToFilesAndDiscards) {
  fs::path dir = fs::temp_directory_path() / ("qv-process-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  Options o = shell("echo \"line $N\"; echo \"problem $N\" >&2");
  o.stdoutMode = Output::AppendToFile;
  o.stdoutFile = dir / "out.log";
  o.stderrMode = Output::Discard;
  for (int n = 1; n <= 2; ++n) {
    o.env = {{"N", std::to_string(n)}};
    Result r = run(o);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }
  EXPECT_EQ(readFile(dir / "out.log"), "line 1\nline 2\n");
  // The mode must be exactly 0600: the log is readable and writable by its owner and closed to
  // group and others.
  EXPECT_EQ(fs::status(dir / "out.log").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  o.stdoutFile = dir / "missing" / "out.log";
  EXPECT_THROW(run(o), Error) << "an output file that cannot be opened stops the start";
  fs::remove_all(dir);
}

TEST(ProcessTest, ChildGetsNoInheritedDescriptors) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);  // deliberately without O_CLOEXEC
  // Both pipe ends survive an exec unless the start closes them, and would then show up as extra
  // numbers in the listing.
  Result r = run(shell("ls /proc/self/fd"));
  ::close(fds[0]);
  ::close(fds[1]);
  // 0, 1, 2 and the descriptor ls opens for the listing itself.
  EXPECT_EQ(r.out, "0\n1\n2\n3\n");
}

TEST(ProcessTest, SpawnedChildIsReapedAndKilled) {
  Options o = shell("exit 7");
  o.stdinData = "ignored";
  Child quick = spawn(o);
  EXPECT_EQ(quick.wait(), 7);
  EXPECT_TRUE(quick.finished());

  Options sleeper;
  sleeper.program = "sleep";
  sleeper.args = {"30"};
  sleeper.newSession = true;
  Child slow = spawn(sleeper);
  EXPECT_FALSE(slow.finished());
  EXPECT_EQ(::getsid(slow.pid()), slow.pid()) << "a new session is led by the child";
  slow.kill();
  EXPECT_EQ(slow.wait(), 128 + 15);
  EXPECT_TRUE(slow.finished());
}

// Whether a process is gone: no longer there, or a zombie its new parent has yet to reap.
bool gone(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  // The line reads like "4242 (sleep) Z 1": the state letter stands two places after the
  // parenthesis that closes the name. The search runs from the end because a name may itself
  // contain parentheses or spaces.
  const auto end = text.rfind(')');
  return end != std::string::npos && text.size() > end + 2 && text[end + 2] == 'Z';
}

// Past its limit a child is killed and run() says so; what it started in its own session goes
// with it. A child that ends in time is not disturbed by its limit.
TEST(ProcessTest, AChildPastItsTimeLimitIsStopped) {
  const fs::path dir = fs::temp_directory_path() / ("qv-process-limit-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string pidFile = (dir / "pid").string();
  const struct {
    const char* name;
    std::string script;
    bool session;
  } cases[] = {
      {"stalls with its output open", "echo $$ >" + pidFile + "; exec sleep 600", false},
      {"stalls with its output closed", "echo $$ >" + pidFile + "; exec >/dev/null 2>&1 sleep 600", false},
      {"leaves a grandchild holding the pipes", "sleep 600 & echo $! >" + pidFile + "; wait", true},
  };
  // In the first two cases exec keeps the shell's pid, so the file names the sleep itself. With
  // its output closed, end of file comes long before the exit, so the limit must also cover the
  // wait for the exit. In the third the file names the grandchild, which is reached only because
  // the session is stopped as a whole.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // A pid left by the previous case would already be gone and let this one pass wrongly.
    fs::remove(pidFile);
    Options o = shell(k.script);
    o.newSession = k.session;
    o.timeLimit = std::chrono::milliseconds(300);
    try {
      run(o);
      ADD_FAILURE() << "no time-out";
    } catch (const TimedOut& e) {
      // The 300 ms limit is reported rounded up to a full second, and the program by its last path
      // component.
      EXPECT_EQ(e.message(), "sh did not finish within 1 second and was stopped.");
    }
    const int pid = std::stoi(readFile(pidFile));
    bool ended = gone(pid);
    // The signalled process may take a moment to disappear after run() has thrown, so this polls
    // for up to 400 × 25 ms, or ten seconds.
    for (int i = 0; i < 400 && !ended; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
      ended = gone(pid);
    }
    EXPECT_TRUE(ended) << pid;
  }
  fs::remove_all(dir);

  Options quick = shell("cat; echo done");
  quick.stdinData = "input ";
  quick.timeLimit = std::chrono::seconds(60);
  const Result r = run(quick);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "input done\n");
}

}  // namespace
}  // namespace qv::process
