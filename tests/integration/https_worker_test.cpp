// The HTTPS worker mode with a stand-in edge server: it ends the server when its input ends and
// passes on the server's exit code when the server ends first.
#include "harness.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <thread>

namespace qv::test {
namespace {

// Installs `script` as the data directory's edge server; it records its arguments first.
fs::path installEdgeServer(const fs::path& dir, const std::string& script) {
  fs::create_directories(dir / "tls");
  const fs::path program = dir / "tls" / "caddy";
  std::ofstream(program) << "#!/bin/sh\necho \"$@\" > \"$(dirname \"$0\")/args\"\n" << script << "\n";
  ::chmod(program.c_str(), 0755);
  return dir / "tls";
}

// Starts the worker with a standard input that stays open until `closeInput` is called.
class Worker {
 public:
  explicit Worker(const fs::path& dir) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[0], STDIN_FILENO);
      ::close(fds[0]);
      ::close(fds[1]);
      ::execl(QV_BINARY, QV_BINARY, "--https-worker", "--data-dir", dir.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(fds[0]);
    input_ = fds[1];
  }
  ~Worker() {
    closeInput();
    if (pid_ > 0 && !exitCode(std::chrono::seconds(0))) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  void kill() {
    ::kill(pid_, SIGKILL);
    exitCode(std::chrono::seconds(5));
  }
  void closeInput() {
    if (input_ >= 0) ::close(std::exchange(input_, -1));
  }
  // The worker's exit code once it has ended within `limit`.
  std::optional<int> exitCode(std::chrono::milliseconds limit) {
    if (code_) return code_;
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return code_;
      }
      if (std::chrono::steady_clock::now() >= end) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  std::optional<int> code_;
};

// A server that ignores SIGTERM: the worker ends it by force, at once.
constexpr const char* kStubbornServer =
    "trap '' TERM\necho $$ > \"$(dirname \"$0\")/pid.part\"\nmv \"$(dirname \"$0\")/pid.part\" "
    "\"$(dirname \"$0\")/pid\"\nwhile :; do sleep 0.05; done";

bool serverAlive(const fs::path& tls) {
  const std::string pid = readFile(tls / "pid");
  return !pid.empty() && ::kill(std::stoi(pid), 0) == 0;
}

bool within(std::chrono::milliseconds limit, bool (*done)(const fs::path&), const fs::path& tls) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (done(tls)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done(tls);
}

TEST(HttpsWorker, EndsTheEdgeServerWhenItsInputEnds) {
  TempDir root;
  const fs::path tls = installEdgeServer(root.path(), kStubbornServer);
  Worker worker(root.path());
  ASSERT_TRUE(within(
      std::chrono::seconds(4), [](const fs::path& t) { return fs::exists(t / "pid"); }, tls));
  EXPECT_FALSE(worker.exitCode(std::chrono::milliseconds(300))) << "ended while its input was open";
  worker.closeInput();
  EXPECT_TRUE(worker.exitCode(std::chrono::seconds(5)));
  EXPECT_FALSE(serverAlive(tls));
  EXPECT_EQ(readFile(tls / "args"), "run --config " + (tls / "caddy.json").string() + "\n");
}

// The worker killed outright cannot end the server; the server ends with it all the same.
TEST(HttpsWorker, AKilledWorkerTakesTheEdgeServerWithIt) {
  TempDir root;
  const fs::path tls = installEdgeServer(root.path(), kStubbornServer);
  Worker worker(root.path());
  ASSERT_TRUE(within(
      std::chrono::seconds(4), [](const fs::path& t) { return fs::exists(t / "pid"); }, tls));
  worker.kill();
  EXPECT_TRUE(within(
      std::chrono::seconds(4), [](const fs::path& t) { return !serverAlive(t); }, tls));
}

TEST(HttpsWorker, PassesOnTheExitCodeOfAnEdgeServerThatEndsFirst) {
  TempDir root;
  installEdgeServer(root.path(), "exit 7");
  Worker worker(root.path());
  EXPECT_EQ(worker.exitCode(std::chrono::seconds(20)), 7);
}

}  // namespace
}  // namespace qv::test
