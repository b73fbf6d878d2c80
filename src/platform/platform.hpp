// The only place that knows the operating system: known folders, protecting the data
// directory, the exclusive file lock, the running executable, console password prompts, the
// elevation check, machine resources and opening the browser. platform_linux.cpp is the Linux
// edition, platform_windows.cpp the Windows one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::platform {

namespace fs = std::filesystem;

// ${XDG_DATA_HOME:-~/.local/share}/quorvelin-local; "Cannot locate your home directory"
// when neither is known.
fs::path defaultDataDir();

// The default data directory of the user who started this root process through sudo
// (SUDO_USER), so that an administrator command aims at that user's installation; nullopt when
// not started that way.
std::optional<fs::path> invokingUserDataDir();

// True when the path itself (not its target) is a symbolic link.
bool isLink(const fs::path& path);

// Refuses a directory owned by another user and restricts it to its owner (mode 0700).
// Fails with "Cannot protect local data". On Windows: replaces the access list through
// `whoami` and `icacls` (below); "Cannot protect local data" without a usable SID, "Windows
// could not protect the data directory" when icacls fails.
void protectDirectory(const fs::path& dir);

// The Windows protection's texts, pure functions checked on every build.
// The SID from `whoami /user /fo csv /nh` output; nullopt when it is not usable.
std::optional<std::string> parseWhoamiSid(std::string_view output);
// The icacls arguments (after the program name) that restrict the directory.
std::vector<std::string> icaclsArguments(const std::string& dir, const std::string& sid);

// An exclusive, non-waiting lock on a file, held until the object is destroyed.
class FileLock {
 public:
  // Opens (creating) the file read-write and locks it; throws qv::Error from the system error.
  static FileLock acquire(const fs::path& file);
  FileLock(FileLock&& o) noexcept;
  FileLock& operator=(FileLock&&) = delete;
  ~FileLock();

 private:
#ifdef _WIN32
  explicit FileLock(void* handle) : handle_(handle) {}
  void* handle_ = nullptr;  // a HANDLE
#else
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
#endif
};

fs::path currentExecutable();

// The arguments after the program name, as UTF-8. On Windows they come from the UTF-16 command
// line, since argv is in the ANSI code page and loses the letters outside it.
std::vector<std::string> commandLineArguments(int argc, char** argv);

// An environment variable's value as UTF-8 (from the UTF-16 environment on Windows); nullopt
// when it is not set.
std::optional<std::string> environment(const char* name);

// Prints the prompt to the terminal and reads one line without echo.
std::string readPassword(std::string_view prompt);

// The "administrator terminal" of this edition: running as root.
bool isElevated();

struct Memory {
  std::uint64_t totalBytes = 0;
  std::uint64_t availableBytes = 0;
};
Memory memory();
std::uint64_t diskFreeBytes(const fs::path& path);  // 0 when it cannot be read
unsigned cores();                                   // at least 1
std::string hostName();                             // empty when unknown

#ifdef _WIN32
// The user's profile folder (the Profile known folder); nullopt when it cannot be resolved.
std::optional<fs::path> userProfileDir();
#endif

// Starts the desktop's URL handler without waiting; false when it cannot be started.
bool openBrowser(const std::string& url);

}  // namespace qv::platform
