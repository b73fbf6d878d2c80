#include "store/data_dir.hpp"

#include "platform/platform.hpp"
#include "qv/crypto.hpp"
#include "qv/error.hpp"
#include "qv/text.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdlib>

namespace qv::store {

namespace {

constexpr const char* kMarker = ".quorvelin-local-dir";
constexpr std::string_view kMarkerText = "Quorvelin Local\n";

bool pathExists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// A directory without the marker is only taken over when it is empty or already ours.
void refuseForeign(const fs::path& dir) {
  if (!pathExists(dir) || pathExists(dir / kMarker)) return;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) throw Error::fromSystem(ec);
  bool empty = it == fs::directory_iterator();
  if (!empty && !pathExists(dir / "local.sqlite3") && !pathExists(dir / "instance.key")) {
    throw Error(
        "Choose a new directory dedicated to Quorvelin. The selected directory contains other files.");
  }
}

#ifdef _WIN32
[[noreturn]] void failWithLastError() {
  throw Error::fromSystem(std::error_code(static_cast<int>(::GetLastError()), std::system_category()));
}

// Creates the file only if it does not exist (never through a reparse point), writes the text
// fully and flushes it to disk. On any failure the partial file is removed.
void createFileExclusive(const fs::path& file, std::string_view text) {
  HANDLE h = ::CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) failWithLastError();
  DWORD error = 0;
  while (!text.empty() && error == 0) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size(), 1u << 30));
    if (!::WriteFile(h, text.data(), chunk, &written, nullptr) || written == 0)
      error = ::GetLastError() ? ::GetLastError() : ERROR_WRITE_FAULT;
    else
      text.remove_prefix(written);
  }
  if (error == 0 && !::FlushFileBuffers(h)) error = ::GetLastError();
  if (!::CloseHandle(h) && error == 0) error = ::GetLastError();
  if (error != 0) {
    ::DeleteFileW(file.c_str());
    throw Error::fromSystem(std::error_code(static_cast<int>(error), std::system_category()));
  }
}

// Writes the text under a temporary name, flushes it and links it into place, so that a
// concurrent reader finds the file complete or not at all. When the name was taken meanwhile,
// the existing file is left as it is. (NTFS journals the new name itself.)
void publishFile(const fs::path& file, std::string_view text) {
  const fs::path temporary =
      file.parent_path() / (L"." + file.filename().wstring() + L"." +
                            fs::path(crypto::randomToken().substr(0, 16)).wstring() + L".tmp");
  createFileExclusive(temporary, text);
  const BOOL linked = ::CreateHardLinkW(file.c_str(), temporary.c_str(), nullptr);
  const DWORD error = linked ? 0 : ::GetLastError();
  ::DeleteFileW(temporary.c_str());
  if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) return;
  if (error != 0) throw Error::fromSystem(std::error_code(static_cast<int>(error), std::system_category()));
}
#else
void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Error::fromErrno(errno);
    if (n == 0) throw Error::fromErrno(EIO);
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Creates the file only if it does not exist, writes the text fully and flushes it to disk.
// On any failure the partial file is removed, so a later start never sees half a file.
void createFileExclusive(const fs::path& file, std::string_view text) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw Error::fromErrno(errno);
  try {
    writeAll(fd, text);
    if (::fsync(fd) != 0) throw Error::fromErrno(errno);
  } catch (...) {
    ::close(fd);
    ::unlink(file.c_str());
    throw;
  }
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(file.c_str());
    throw Error::fromErrno(err);
  }
}

// Makes a new directory entry durable.
void syncDirectory(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw Error::fromErrno(errno);
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0) throw Error::fromErrno(err);
}

// Writes the text under a temporary name, flushes it and links it into place, so that a
// concurrent reader finds the file complete or not at all. When the name was taken meanwhile,
// the existing file is left as it is.
void publishFile(const fs::path& file, std::string_view text) {
  const fs::path temporary = file.parent_path() / ("." + file.filename().string() + "." +
                                                   crypto::randomToken().substr(0, 16) + ".tmp");
  createFileExclusive(temporary, text);
  const int rc = ::link(temporary.c_str(), file.c_str());
  const int err = errno;
  ::unlink(temporary.c_str());
  if (rc != 0 && err == EEXIST) return;
  if (rc != 0) throw Error::fromErrno(err);
  syncDirectory(file.parent_path());
}

#endif

void refuseLink(const fs::path& dir) {
  if (platform::isLink(dir)) throw Error("Choose a local directory outside junctions or links.");
}

}  // namespace

fs::path resolveDefaultDataDir() {
  if (const auto value = platform::environment("QUORVELIN_LOCAL_DATA")) {
    const fs::path dir = text::pathFromUtf8(*value);
    if (!dir.is_absolute()) throw Error("The data directory must be absolute");
    return dir;
  }
  return platform::defaultDataDir();
}

void prepareDataDir(const fs::path& dir) {
  refuseForeign(dir);
  refuseLink(dir);  // a dangling link would otherwise fail creation with "File exists"
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw Error::fromSystem(ec);
  refuseLink(dir);
  platform::protectDirectory(dir);
  if (!pathExists(dir / kMarker)) createFileExclusive(dir / kMarker, kMarkerText);
}

bool isValidKeyText(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

std::string loadOrCreateKey(const fs::path& dir, std::string_view fileName) {
  fs::path file = dir / fileName;
#ifdef _WIN32
  // Losing the race to another creator is fine: its key is read below.
  if (::GetFileAttributesW(file.c_str()) == INVALID_FILE_ATTRIBUTES) publishFile(file, crypto::randomToken());
  HANDLE h = ::CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) failWithLastError();
  // At most 100 bytes: enough to tell a key from anything longer.
  char buffer[100];
  std::size_t length = 0;
  while (length < sizeof buffer) {
    DWORD n = 0;
    if (!::ReadFile(h, buffer + length, static_cast<DWORD>(sizeof buffer - length), &n, nullptr)) {
      const DWORD error = ::GetLastError();
      ::CloseHandle(h);
      throw Error::fromSystem(std::error_code(static_cast<int>(error), std::system_category()));
    }
    if (n == 0) break;
    length += n;
  }
  ::CloseHandle(h);
#else
  struct stat st {};
  // Losing the race to another creator is fine: its key is read below.
  if (::stat(file.c_str(), &st) != 0) publishFile(file, crypto::randomToken());
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw Error::fromErrno(errno);
  // At most 100 bytes: enough to tell a key from anything longer.
  char buffer[100];
  std::size_t length = 0;
  while (length < sizeof buffer) {
    ssize_t n = ::read(fd, buffer + length, sizeof buffer - length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      throw Error::fromErrno(err);
    }
    if (n == 0) break;
    length += static_cast<std::size_t>(n);
  }
  ::close(fd);
#endif
  std::string text(buffer, length);
  if (!isValidKeyText(text)) {
    throw Error("Invalid service credential. Restore the data directory from backup.");
  }
  return text;
}

}  // namespace qv::store
