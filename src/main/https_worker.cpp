#include "main/modes.hpp"
#include "qv/error.hpp"
#include "qv/process.hpp"
#include "qv/text.hpp"

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <memory>
#include <thread>
#include <vector>

namespace qv {

namespace {

// The edge server as two threads see it: one waits for it, the other stops it when our input
// ends. The stopper signals through a process descriptor taken while the child was still
// unreaped, so a late stop reaches that process or nothing, never a reused process id; and it
// never touches the child's status, which only the waiter reads and writes. (System calls
// directly: glibc 2.36's <sys/pidfd.h> lacks C linkage.)
#ifdef _WIN32
// On Windows the stopper terminates the process through a handle of its own: a process id is not
// reused while the child's handle is open, and terminating a process that has ended does nothing.
class EdgeServer {
 public:
  explicit EdgeServer(process::Child child)
      : child_(std::move(child)),
        handle_(::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(child_.pid()))) {
    if (!handle_) {
      const DWORD error = ::GetLastError();
      child_.kill();
      child_.wait();
      throw Error::fromSystem(std::error_code(static_cast<int>(error), std::system_category()));
    }
  }
  EdgeServer(const EdgeServer&) = delete;
  EdgeServer& operator=(const EdgeServer&) = delete;
  ~EdgeServer() { ::CloseHandle(handle_); }

  int wait() { return child_.wait(); }
  void stop() const { ::TerminateProcess(handle_, 1); }

 private:
  process::Child child_;
  HANDLE handle_;
};
#else
class EdgeServer {
 public:
  explicit EdgeServer(process::Child child)
      : child_(std::move(child)), pidfd_(static_cast<int>(::syscall(SYS_pidfd_open, child_.pid(), 0))) {
    if (pidfd_ < 0) {
      const int error = errno;
      child_.kill();
      child_.wait();
      throw Error::fromErrno(error);
    }
  }
  EdgeServer(const EdgeServer&) = delete;
  EdgeServer& operator=(const EdgeServer&) = delete;
  ~EdgeServer() { ::close(pidfd_); }

  int wait() { return child_.wait(); }
  // At once, without a graceful shutdown: the controller that wanted it has gone.
  void stop() const { ::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0); }

 private:
  process::Child child_;
  int pidfd_;
};

// Caddy ends with the worker even when the worker is killed and cannot end it: the kernel
// sends it SIGKILL when its parent goes (set between fork and exec, where posix_spawn cannot).
// Its input is /dev/null and its error output goes to `errors`.
process::Child spawnEdgeServer(const process::Options& options, const std::filesystem::path& errors) {
  std::vector<std::string> words{options.program};
  words.insert(words.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  // This process runs nothing else, so Caddy's variables may as well be ours.
  for (const auto& [name, value] : options.env) ::setenv(name.c_str(), value.c_str(), 1);
  const int input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int log = ::open(errors.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  const int error = errno;
  const pid_t parent = ::getpid();
  const pid_t pid = input < 0 || log < 0 ? -1 : ::fork();
  if (pid == 0) {
    // only async-signal-safe calls from here on
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
    if (::dup2(input, STDIN_FILENO) < 0 || ::dup2(log, STDERR_FILENO) < 0) ::_exit(127);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  const int forkError = errno;
  if (input >= 0) ::close(input);
  if (log >= 0) ::close(log);
  if (input < 0 || log < 0) throw Error::fromErrno(error);
  if (pid < 0) throw Error::fromErrno(forkError);
  return process::Child(pid);
}
#endif

}  // namespace

// Runs the edge server of the data directory until our standard input ends (the controller
// that started us has gone) or the edge server ends by itself. Not a coroutine
// ("no closures in coroutines", qv/deadline.hpp).
awaitable<int> runHttpsWorker(const cli::Options& options) {
  const auto tls = options.dataDir / "tls";
  process::Options edge;
#ifdef _WIN32
  edge.program = text::pathUtf8(tls / "caddy.exe");
#else
  edge.program = (tls / "caddy").string();
#endif
  edge.args = {"run", "--config", text::pathUtf8(tls / "caddy.json")};
  edge.stdoutMode = process::Output::Inherit;
  // Caddy writes its log to tls/https.log once it has read its configuration; why it could not
  // start (a refused configuration, a port in use) it tells only on its error output.
  edge.stderrMode = process::Output::AppendToFile;
  edge.stderrFile = tls / "https.log";
  // Caddy keeps a copy of its configuration, the edge key included, in its own folder for
  // configuration data, and its own identity in its data folder: both go below tls/ too, not into
  // the user's profile.
  edge.env = {{"XDG_CONFIG_HOME", text::pathUtf8(tls / "config")},
              {"XDG_DATA_HOME", text::pathUtf8(tls / "data")}};
#ifdef _WIN32
  // Children of the worker end with it through the job every child of this program joins.
  auto server = std::make_shared<EdgeServer>(process::spawn(edge));
#else
  auto server = std::make_shared<EdgeServer>(spawnEdgeServer(edge, edge.stderrFile));
#endif
  std::thread([server] {
    char buffer[256];
    for (;;) {
#ifdef _WIN32
      const int n = ::_read(0, buffer, sizeof buffer);
#else
      const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
#endif
      if (n > 0 || (n < 0 && errno == EINTR)) continue;
      break;
    }
    server->stop();
  }).detach();
  return offload([server] { return server->wait(); });
}

}  // namespace qv
