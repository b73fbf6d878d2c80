#include "qv/process.hpp"

#include "qv/error.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <thread>

extern char** environ;

namespace qv::process {

namespace {

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    reset();
    fd_ = std::exchange(o.fd_, -1);
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read, write;
};

Pipe makePipe() {
  int fds[2];
  // Close-on-exec keeps these ends out of children started meanwhile by other threads; the copies
  // that dup2 makes in our own child lack the flag and stay open.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw Error::fromErrno(errno);
  return {Fd(fds[0]), Fd(fds[1])};
}

// Argument and environment arrays for the child; the strings live in the vectors.
struct Command {
  std::vector<std::string> argStrings, envStrings;
  std::vector<char*> argv, envp;

  explicit Command(const Options& o) {
    argStrings.push_back(o.program);
    argStrings.insert(argStrings.end(), o.args.begin(), o.args.end());
    std::map<std::string, std::string> env;
    for (char** e = environ; e && *e; ++e) {
      std::string entry(*e);
      // Split at the first '=', so "A=b=c" is name A with value "b=c".
      auto eq = entry.find('=');
      if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    // Applied after the inherited entries, so an option replaces a variable of the same name, and
    // the last of several duplicates wins.
    for (const auto& [name, value] : o.env) env[name] = value;
    for (const auto& [name, value] : env) envStrings.push_back(name + "=" + value);
    // Pointers are taken only once the vectors are complete: growth would move the strings and
    // leave earlier pointers dangling. Both arrays end with the null pointer that the spawn call
    // requires.
    for (auto& s : argStrings) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
  }
};

// The spawn attributes and file actions, released together.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawnattr_init(&attr_);
    posix_spawn_file_actions_init(&actions_);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;

  void configure(bool newSession) {
    // The child starts with default signal dispositions and an empty mask, whatever the parent
    // ignores or blocks (a server ignores SIGPIPE; its children must not).
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr_, &all);
    posix_spawnattr_setsigmask(&attr_, &none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (newSession) flags |= POSIX_SPAWN_SETSID;
    posix_spawnattr_setflags(&attr_, flags);
  }
  void dupTo(int fd, int target) { posix_spawn_file_actions_adddup2(&actions_, fd, target); }
  void openTo(int target, const std::string& path, int flags) {
    posix_spawn_file_actions_addopen(&actions_, target, path.c_str(), flags, 0600);
  }
  // File actions run in the order added, so this must come last: the pipe ends being duplicated
  // are usually numbered 3 or higher themselves.
  void closeRest() { posix_spawn_file_actions_addclosefrom_np(&actions_, 3); }

  int spawn(const Command& cmd) {
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, cmd.argv[0], &actions_, &attr_, cmd.argv.data(), cmd.envp.data());
    // The error number is the return value here, not errno.
    if (rc != 0) throw Error::fromErrno(rc);
    return pid;
  }

 private:
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
};

// Sets up one output stream of the child; Capture returns the parent's read end.
Fd setupOutput(SpawnSetup& setup, int target, Output mode, const std::filesystem::path& file,
               std::vector<Fd>& childEnds) {
  switch (mode) {
    case Output::Inherit:
      return {};
    case Output::Discard:
      setup.openTo(target, "/dev/null", O_WRONLY);
      return {};
    case Output::AppendToFile:
      setup.openTo(target, file.string(), O_WRONLY | O_APPEND | O_CREAT);
      return {};
    case Output::Capture: {
      Pipe p = makePipe();
      setup.dupTo(p.write.get(), target);
      // The write end has to stay open here until the child has been spawned. It is closed when
      // start returns, which leaves no copy in the parent, so reading reports the end of data once
      // the child's side is closed.
      childEnds.push_back(std::move(p.write));
      return std::move(p.read);
    }
  }
  return {};
}

struct Started {
  int pid = -1;
  Fd in, out, err;
};

Started start(const Options& options, bool capture, bool keepInput = false) {
  if (options.program.empty()) throw Error::fromErrno(ENOENT);
  Command cmd(options);
  SpawnSetup setup;
  setup.configure(options.newSession);
  std::vector<Fd> childEnds;
  Started s;
  if (options.stdinData || keepInput) {
    Pipe p = makePipe();
    setup.dupTo(p.read.get(), 0);
    childEnds.push_back(std::move(p.read));
    s.in = std::move(p.write);
  } else {
    setup.openTo(0, "/dev/null", O_RDONLY);
  }
  auto mode = [&](Output m) { return (!capture && m == Output::Capture) ? Output::Discard : m; };
  s.out = setupOutput(setup, 1, mode(options.stdoutMode), options.stdoutFile, childEnds);
  s.err = setupOutput(setup, 2, mode(options.stderrMode), options.stderrFile, childEnds);
  setup.closeRest();
  s.pid = setup.spawn(cmd);
  return s;
}

int exitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child ended by SIGKILL (9) gives 137, as a shell reports it.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

int waitFor(int pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw Error::fromErrno(errno);
  }
  return exitCodeOf(status);
}

// Writes to the child's stdin without a SIGPIPE killing us when the child stops reading: the
// signal is blocked on this thread and a pending one is consumed before unblocking.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
  }
  ~SigpipeBlock() {
    timespec zero{0, 0};
    // A zero timeout only collects what is already pending and never waits.
    while (sigtimedwait(&set_, nullptr, &zero) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t set_, old_;
};

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

// poll()'s wait until the deadline: -1 without one, 0 once it has passed.
int msUntil(const Deadline& deadline) {
  if (!deadline) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

bool passed(const Deadline& deadline) {
  return deadline && Clock::now() >= *deadline;
}

// Feeds stdin and drains stdout/stderr together, so neither side can fill a pipe and stall.
// False when the deadline came first.
bool pump(Started& s, std::string_view input, Result& result, const Deadline& deadline) {
  SigpipeBlock block;
  std::size_t written = 0;
  if (s.in.get() >= 0) ::fcntl(s.in.get(), F_SETFL, O_NONBLOCK);
  if (s.in.get() >= 0 && input.empty()) s.in.reset();
  char buffer[16384];
  while (s.in.get() >= 0 || s.out.get() >= 0 || s.err.get() >= 0) {
    if (passed(deadline)) return false;
    pollfd fds[3] = {{s.in.get(), POLLOUT, 0}, {s.out.get(), POLLIN, 0}, {s.err.get(), POLLIN, 0}};
    const int ready = ::poll(fds, 3, msUntil(deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      throw Error::fromErrno(errno);
    }
    if (ready == 0) continue;
    if (fds[0].revents) {
      ssize_t n = ::write(s.in.get(), input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) s.in.reset();
    }
    Fd* outputs[2] = {&s.out, &s.err};
    std::string* sinks[2] = {&result.out, &result.err};
    for (int i = 0; i < 2; ++i) {
      if (!fds[i + 1].revents) continue;
      ssize_t n = ::read(outputs[i]->get(), buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        outputs[i]->reset();
      }
    }
  }
  return true;
}

// Whether the child exits by the deadline (it is not reaped here). A descriptor for the process
// makes the wait a poll; where the kernel has none, it is asked every few milliseconds.
bool exitsBy(int pid, const Deadline& deadline) {
  if (!deadline) return true;
  const Fd process(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid)
      return true;
    if (passed(deadline)) return false;
    if (process.get() >= 0) {
      pollfd fd{process.get(), POLLIN, 0};
      ::poll(&fd, 1, msUntil(deadline));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(msUntil(deadline), 20)));
    }
  }
}

// Past its limit a child is killed with everything in its session, if it has one of its own.
// One that became another user's (pkexec after its prompt) cannot be, and is left unwaited.
void stopAtLimit(int pid, bool session) {
  if (::kill(session ? -pid : pid, SIGKILL) == 0 || errno == ESRCH) waitFor(pid);
}

}  // namespace

Result run(const Options& options) {
  Started s = start(options, true);
  Deadline deadline;
  if (options.timeLimit) deadline = Clock::now() + *options.timeLimit;
  Result result;
  bool inTime = false;
  try {
    const std::string_view input =
        options.stdinData ? std::string_view(*options.stdinData) : std::string_view();
    inTime = pump(s, input, result, deadline) && exitsBy(s.pid, deadline);
  } catch (...) {
    stopAtLimit(s.pid, options.newSession);
    throw;
  }
  if (!inTime) {
    stopAtLimit(s.pid, options.newSession);
    throw TimedOut(options);
  }
  result.exitCode = waitFor(s.pid);
  return result;
}

Child spawn(const Options& options) {
  Started s = start(options, false);
  // The thread owns the pipe end and a copy of the data, so options may be gone before the child
  // has read everything.
  if (s.in.get() >= 0 && options.stdinData) {
    // The child reads at its own pace; a thread hands it the bytes and closes the pipe.
    std::thread([in = std::move(s.in), data = *options.stdinData]() {
      // The signal mask belongs to a thread, so the block has to be made inside this one.
      SigpipeBlock block;
      std::size_t written = 0;
      while (written < data.size()) {
        ssize_t n = ::write(in.get(), data.data() + written, data.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
      }
    }).detach();
  }
  return Child(s.pid);
}

std::pair<Child, Input> spawnWithInput(const Options& options) {
  Started s = start(options, false, true);
  return {Child(s.pid), Input(std::exchange(s.in, Fd()).release())};
}

void Input::close() {
  if (handle_ != kNone) ::close(static_cast<int>(std::exchange(handle_, kNone)));
}

Child& Child::operator=(Child&& o) noexcept {
  pid_ = std::exchange(o.pid_, -1);
  status_ = o.status_;
  return *this;
}

// An empty Child counts as finished. While the child runs, waitpid returns 0 and nothing is
// stored, so this can be called repeatedly.
bool Child::finished() {
  if (status_) return true;
  if (pid_ < 0) return true;
  int status = 0;
  int rc = ::waitpid(pid_, &status, WNOHANG);
  if (rc == pid_) {
    status_ = exitCodeOf(status);
    return true;
  }
  if (rc < 0 && errno == ECHILD) {
    // The child was already reaped elsewhere and its code is lost. Storing -1 makes a later wait
    // return that value instead of throwing, and stops kill from signalling the pid.
    status_ = -1;
    return true;
  }
  return false;
}

// The first call reaps and stores the code; later calls return the stored one. An empty Child
// gives -1.
int Child::wait() {
  if (!status_) {
    if (pid_ < 0) return -1;
    status_ = waitFor(pid_);
  }
  return *status_;
}

void Child::kill(int signal) {
  // Never signal a reaped pid: the number may belong to another process by now.
  if (pid_ > 0 && !status_) ::kill(pid_, signal);
}

void raiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);  // a refusal keeps the old limit, which still works
}

}  // namespace qv::process
