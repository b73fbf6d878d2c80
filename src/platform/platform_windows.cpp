// The Windows edition of the platform: known folders, the data directory's access list through
// whoami and icacls, LockFileEx, console input without echo, fltmc as the elevation check and
// the browser through rundll32.
#ifdef _WIN32

#include "platform/platform.hpp"
#include "qv/error.hpp"
#include "qv/process.hpp"
#include "qv/win32.hpp"

#include <windows.h>
// after windows.h; initguid.h defines the folder ids here, so no uuid library is needed
#include <initguid.h>
#include <knownfolders.h>
#include <shellapi.h>
#include <shlobj.h>

#include <thread>

namespace qv::platform {

namespace {

using win32::lastError;
using win32::narrow;

std::optional<fs::path> knownFolder(const KNOWNFOLDERID& id) {
  wchar_t* path = nullptr;
  const HRESULT hr = ::SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path);
  std::optional<fs::path> out;
  if (SUCCEEDED(hr) && path && *path) out = fs::path(path);
  ::CoTaskMemFree(path);
  return out;
}

// Runs a program to its end with its output captured.
process::Result runCaptured(std::string program, std::vector<std::string> args) {
  process::Options options;
  options.program = std::move(program);
  options.args = std::move(args);
  options.timeLimit = std::chrono::minutes(2);
  return process::run(options);
}

}  // namespace

fs::path defaultDataDir() {
  auto local = knownFolder(FOLDERID_LocalAppData);
  if (!local) throw Error("Cannot locate your home directory");
  return *local / "Quorvelin" / "Quorvelin Local" / "data";
}

std::optional<fs::path> invokingUserDataDir() {
  return std::nullopt;  // an elevated console runs as the same user
}

std::optional<fs::path> userProfileDir() {
  return knownFolder(FOLDERID_Profile);
}

bool isLink(const fs::path& path) {
  // Junctions and symbolic links alike are reparse points; the attributes are the path's own.
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

void protectDirectory(const fs::path& dir) {
  const auto who = runCaptured("whoami", {"/user", "/fo", "csv", "/nh"});
  const auto sid = parseWhoamiSid(who.out);
  if (!sid) throw Error("Cannot protect local data");
  const auto icacls = runCaptured("icacls", icaclsArguments(narrow(dir.native()), *sid));
  if (icacls.exitCode != 0) throw Error("Windows could not protect the data directory");
}

FileLock FileLock::acquire(const fs::path& file) {
  HANDLE h = ::CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) throw lastError();
  OVERLAPPED whole{};
  if (!::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &whole)) {
    Error e = lastError();
    ::CloseHandle(h);
    throw e;
  }
  return FileLock(h);
}

FileLock::FileLock(FileLock&& o) noexcept : handle_(std::exchange(o.handle_, nullptr)) {}

FileLock::~FileLock() {
  if (handle_) ::CloseHandle(handle_);  // closing the handle releases the lock
}

fs::path currentExecutable() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) throw lastError();
    if (n < path.size()) {
      path.resize(n);
      return fs::path(path);
    }
    path.resize(path.size() * 2);  // truncated
  }
}

std::vector<std::string> commandLineArguments(int, char**) {
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (!wide) throw lastError();
  std::vector<std::string> args;
  for (int i = 1; i < count; ++i) args.push_back(narrow(wide[i]));
  ::LocalFree(wide);
  return args;
}

std::optional<std::string> environment(const char* name) {
  const std::wstring wideName = win32::widen(name);
  std::wstring value;
  // The size asked for includes the terminating zero; a value that grew in between asks again.
  for (DWORD size = 256;;) {
    value.resize(size);
    ::SetLastError(ERROR_SUCCESS);  // an empty value also answers 0
    const DWORD n = ::GetEnvironmentVariableW(wideName.c_str(), value.data(), size);
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < size) {
      value.resize(n);
      return narrow(value);
    }
    size = n;
  }
}

namespace {

void writeAll(HANDLE to, std::string_view text) {
  while (!text.empty()) {
    DWORD n = 0;
    if (!::WriteFile(to, text.data(), static_cast<DWORD>(text.size()), &n, nullptr) || n == 0) return;
    text.remove_prefix(n);
  }
}

// One line, byte by byte, so nothing after the line feed is taken from a shared stdin.
std::string readLine(HANDLE from) {
  std::string line;
  char c;
  DWORD n = 0;
  for (;;) {
    if (!::ReadFile(from, &c, 1, &n, nullptr)) {
      if (::GetLastError() == ERROR_BROKEN_PIPE) break;  // the writer is gone: end of input
      throw lastError();
    }
    if (n == 0 || c == '\n') break;
    line.push_back(c);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// Turns echo off on a console for its lifetime and restores the previous mode after.
class EchoOff {
 public:
  EchoOff(HANDLE console, DWORD mode) : console_(console), saved_(mode) {
    active_ =
        ::SetConsoleMode(console_, (mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) | ENABLE_LINE_INPUT) != 0;
  }
  ~EchoOff() {
    if (active_) ::SetConsoleMode(console_, saved_);
  }
  EchoOff(const EchoOff&) = delete;

 private:
  HANDLE console_;
  DWORD saved_;
  bool active_ = false;
};

// One line from the console as UTF-16, returned as UTF-8.
std::string readConsoleLine(HANDLE console) {
  std::wstring line;
  wchar_t c;
  DWORD n = 0;
  for (;;) {
    if (!::ReadConsoleW(console, &c, 1, &n, nullptr)) throw lastError();
    if (n == 0 || c == L'\n') break;
    line.push_back(c);
  }
  if (!line.empty() && line.back() == L'\r') line.pop_back();
  return narrow(line);
}

}  // namespace

std::string readPassword(std::string_view prompt) {
  HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  // Input piped into the program is read as it stands; only a console gets the prompt dance.
  if (!in || in == INVALID_HANDLE_VALUE || !::GetConsoleMode(in, &mode)) {
    writeAll(err, prompt);
    std::string line = readLine(in);
    writeAll(err, "\n");
    return line;
  }
  const std::wstring wide = win32::widen(prompt);
  HANDLE out = ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, OPEN_EXISTING, 0, nullptr);
  auto show = [&](const std::wstring& text) {
    DWORD n = 0;
    if (out == INVALID_HANDLE_VALUE ||
        !::WriteConsoleW(out, text.data(), static_cast<DWORD>(text.size()), &n, nullptr))
      writeAll(err, narrow(text));  // no console screen to write to: standard error instead
  };
  show(wide);
  std::string line;
  try {
    EchoOff quiet(in, mode);
    line = readConsoleLine(in);
  } catch (...) {
    if (out != INVALID_HANDLE_VALUE) ::CloseHandle(out);
    throw;
  }
  show(L"\r\n");
  if (out != INVALID_HANDLE_VALUE) ::CloseHandle(out);
  return line;
}

bool isElevated() {
  // fltmc lists the filter drivers only for an administrator; a start failure is an error.
  return runCaptured("fltmc", {}).exitCode == 0;
}

Memory memory() {
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  if (!::GlobalMemoryStatusEx(&status)) return {};
  return {.totalBytes = status.ullTotalPhys, .availableBytes = status.ullAvailPhys};
}

std::uint64_t diskFreeBytes(const fs::path& path) {
  ULARGE_INTEGER available{};
  if (!::GetDiskFreeSpaceExW(path.c_str(), &available, nullptr, nullptr)) return 0;
  return available.QuadPart;
}

unsigned cores() {
  const DWORD n = ::GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
  return n ? static_cast<unsigned>(n) : 1;
}

std::string hostName() {
  DWORD size = 0;
  ::GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &size);
  if (size == 0) return {};
  std::wstring name(size, L'\0');
  if (!::GetComputerNameExW(ComputerNamePhysicalDnsHostname, name.data(), &size)) return {};
  name.resize(size);
  return narrow(name);
}

bool openBrowser(const std::string& url) {
  process::Options options;
  options.program = "rundll32.exe";
  options.args = {"url.dll,FileProtocolHandler", url};
  options.stdoutMode = process::Output::Discard;
  options.stderrMode = process::Output::Discard;
  options.newSession = true;  // the launcher ends at once; the handler must not end with it
  try {
    process::spawn(options);  // the handle closes here; nothing waits for the browser
    return true;
  } catch (const Error&) {
    return false;
  }
}

}  // namespace qv::platform

#endif
