/*
 * Answers the program's questions to the operating system through POSIX calls, /proc and
 * environment variables. Data directory lookups prefer an absolute XDG_DATA_HOME, then a home
 * directory from HOME or the password database. Failures split two ways: what the caller cannot go
 * on without throws Error, while lookups with a natural fallback return nullopt, zero, false or an
 * empty string. The file lock and the silenced terminal echo are each held by an object whose
 * destructor undoes them.
 */
#include "platform/platform.hpp"

#include "qv/error.hpp"
#include "qv/process.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace qv::platform {

namespace {

// A home directory from the password database, through the reentrant lookups.
std::optional<fs::path> homeOf(const passwd* found) {
  // The lookups report success with a null result when no entry exists, so their return code alone
  // is not enough. The path copies pw_dir, which points into the caller's buffer and dies with it.
  if (!found || !found->pw_dir || !*found->pw_dir) return std::nullopt;
  return fs::path(found->pw_dir);
}

std::optional<fs::path> homeOfUid(uid_t uid) {
  passwd entry{};
  passwd* found = nullptr;
  std::array<char, 16384> buffer{};
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0) return std::nullopt;
  return homeOf(found);
}

std::optional<fs::path> homeOfUser(const char* user) {
  passwd entry{};
  passwd* found = nullptr;
  std::array<char, 16384> buffer{};
  if (::getpwnam_r(user, &entry, buffer.data(), buffer.size(), &found) != 0) return std::nullopt;
  return homeOf(found);
}

std::optional<fs::path> homeDir() {
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
  return homeOfUid(::geteuid());
}

}  // namespace

fs::path defaultDataDir() {
  // A relative XDG_DATA_HOME is invalid by the XDG rules and is ignored.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && fs::path(xdg).is_absolute()) {
    return fs::path(xdg) / "quorvelin-local";
  }
  auto home = homeDir();
  if (!home) throw Error("Cannot locate your home directory");
  return *home / ".local" / "share" / "quorvelin-local";
}

std::optional<fs::path> invokingUserDataDir() {
  const char* user = std::getenv("SUDO_USER");
  if (::geteuid() != 0 || !user || !*user || std::string_view(user) == "root") return std::nullopt;
  // sudo resets the environment, so an XDG_DATA_HOME that is still set came from the user.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && fs::path(xdg).is_absolute()) {
    return fs::path(xdg) / "quorvelin-local";
  }
  // HOME may be root's here, so the home comes from the password entry of SUDO_USER.
  auto home = homeOfUser(user);
  if (!home) return std::nullopt;
  return *home / ".local" / "share" / "quorvelin-local";
}

bool isLink(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

void protectDirectory(const fs::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) throw Error("Cannot protect local data", Error::fromErrno(errno));
  // Even root is refused when the directory belongs to another user, since the owner must equal
  // the effective user.
  if (st.st_uid != ::geteuid()) throw Error("Cannot protect local data");
  if (::chmod(dir.c_str(), 0700) != 0) throw Error("Cannot protect local data", Error::fromErrno(errno));
}

FileLock FileLock::acquire(const fs::path& file) {
  // O_CLOEXEC keeps started programs from inheriting the descriptor: flock belongs to the open
  // file, so a child holding a copy would keep the lock after this process closed its own.
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw Error::fromErrno(errno);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    throw Error::fromErrno(err);
  }
  return FileLock(fd);
}

// The moved-from object keeps -1, so exactly one destructor closes the descriptor and drops the
// lock.
FileLock::FileLock(FileLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

fs::path currentExecutable() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) throw Error::fromSystem(ec);
  return p;
}

std::vector<std::string> commandLineArguments(int argc, char** argv) {
  return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>{};
}

std::optional<std::string> environment(const char* name) {
  if (const char* value = std::getenv(name)) return value;
  return std::nullopt;
}

namespace {

// Turns echo off on a terminal for its lifetime and restores the previous settings after.
class EchoOff {
 public:
  explicit EchoOff(int fd) : fd_(fd) {
    if (::tcgetattr(fd_, &saved_) != 0) return;
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // TCSAFLUSH throws away unread input, so keys typed before echo went off are not taken as the
    // password. active_ records that the change took, and the destructor restores only then.
    active_ = ::tcsetattr(fd_, TCSAFLUSH, &quiet) == 0;
  }
  ~EchoOff() {
    if (active_) ::tcsetattr(fd_, TCSAFLUSH, &saved_);
  }
  EchoOff(const EchoOff&) = delete;

 private:
  int fd_;
  termios saved_{};
  bool active_ = false;
};

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// One line, byte by byte, so nothing after the line feed is taken from a shared stdin.
std::string readLine(int fd) {
  std::string line;
  char c;
  for (;;) {
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Error::fromErrno(errno);
    if (n == 0 || c == '\n') break;
    line.push_back(c);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

std::string readPassword(std::string_view prompt) {
  // Input piped into the program is read as it stands; only a terminal gets the prompt dance.
  if (!::isatty(STDIN_FILENO)) {
    writeAll(STDERR_FILENO, prompt);
    std::string line = readLine(STDIN_FILENO);
    writeAll(STDERR_FILENO, "\n");
    return line;
  }
  // The controlling terminal is opened directly, so the prompt shows even when standard error is
  // redirected; without one, standard input and standard error serve.
  int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
  int in = tty >= 0 ? tty : STDIN_FILENO;
  int out = tty >= 0 ? tty : STDERR_FILENO;
  writeAll(out, prompt);
  std::string line;
  try {
    // quiet ends with the try block, also on a throw, so echo is restored before either close of
    // tty below.
    EchoOff quiet(in);
    line = readLine(in);
  } catch (...) {
    if (tty >= 0) ::close(tty);
    throw;
  }
  writeAll(out, "\n");
  if (tty >= 0) ::close(tty);
  return line;
}

bool isElevated() {
  return ::geteuid() == 0;
}

Memory memory() {
  Memory m;
  std::ifstream in("/proc/meminfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string name;
    std::uint64_t kib = 0;
    if (!(fields >> name >> kib)) continue;
    // A line "MemTotal: 8000000 kB" gives 8000000 * 1024 = 8192000000 bytes.
    if (name == "MemTotal:") m.totalBytes = kib * 1024;
    if (name == "MemAvailable:") m.availableBytes = kib * 1024;
  }
  return m;
}

std::uint64_t diskFreeBytes(const fs::path& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return 0;
  // f_bavail counts the blocks open to ordinary users, leaving out root's reserve; 1000 blocks of
  // 4096 bytes give 4096000. The cast comes first so that the multiplication is done in 64 bits.
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

unsigned cores() {
  unsigned n = std::thread::hardware_concurrency();
  return n ? n : 1;
}

std::string hostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

bool openBrowser(const std::string& url) {
  process::Options options;
  options.program = "xdg-open";
  options.args = {url};
  options.stdoutMode = process::Output::Discard;
  options.stderrMode = process::Output::Discard;
  options.newSession = true;
  try {
    // Reaped by a thread of its own so it never lingers as a zombie.
    std::thread([child = process::spawn(options)]() mutable {
      // An exception leaving a thread ends the whole program, so an Error from wait is swallowed
      // here. spawn itself runs in the capture, on the calling thread, so its Error reaches the
      // outer catch.
      try {
        child.wait();
      } catch (const Error&) {  // NOLINT(bugprone-empty-catch)
        // nothing waits for the browser's outcome
      }
    }).detach();
    return true;
  } catch (const Error&) {
    return false;
  }
}

}  // namespace qv::platform
