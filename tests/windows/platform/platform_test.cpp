// The Windows platform backend under Wine, with the fake whoami, icacls, fltmc and rundll32
// first on PATH: the exact arguments they receive and how their answers are read, the
// junction refusal, the single-instance lock, password input and the machine facts.
#include "platform/platform.hpp"
#include "qv/error.hpp"
#include "qv/process.hpp"
#include "windows/platform/windows_support.hpp"

#include <winioctl.h>

#include <cstring>
#include <functional>

#include <gtest/gtest.h>

namespace qv::platform {
namespace {

using wintest::CallLog;
using wintest::ScopedEnv;
using wintest::TempDir;

// The assertion in SetUp ends a test before its body when the fakes are not found, so the real
// icacls cannot change permissions on the machine.
class WindowsPlatform : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(wintest::fakesOnPath()); }
  CallLog log_;
};

// Only Error is caught; another exception type escapes and fails the test. The text for a normal
// return matches none of the expected messages, so a missing failure shows up in the comparison.
std::string messageOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.message();
  }
  return "(no error)";
}

TEST_F(WindowsPlatform, ProtectionRunsWhoamiThenIcaclsWithTheSid) {
  TempDir dir;
  // The space in the name checks that the path reaches icacls as one argument.
  const fs::path data = dir.path() / "Quorvelin Local" / "data";
  fs::create_directories(data);
  protectDirectory(data);
  const auto calls = log_.calls();
  ASSERT_EQ(calls, (std::vector<std::string>{"0001-whoami", "0002-icacls"}));
  EXPECT_EQ(log_.args(calls[0]), (std::vector<std::string>{"/user", "/fo", "csv", "/nh"}));
  // The first SID is the one in the fake whoami's default answer; the other two are the well-known
  // ones of the local system and the Administrators group. The asterisk tells icacls that a SID
  // follows and not a name. Inherited entries are removed, and (OI)(CI) passes full access on to
  // files and subdirectories.
  EXPECT_EQ(log_.args(calls[1]),
            (std::vector<std::string>{win32::narrow(data.native()), "/inheritance:r", "/grant:r",
                                      "*S-1-5-21-1004336348-1177238915-682003330-1001:(OI)(CI)F",
                                      "*S-1-5-18:(OI)(CI)F", "*S-1-5-32-544:(OI)(CI)F"}));
}

TEST_F(WindowsPlatform, ProtectionFailures) {
  TempDir dir;
  {
    // What Wine's own whoami prints: no SID, so nothing is granted.
    ScopedEnv who("QV_FAKE_WHOAMI", "VM\\root\r\n");
    // The answer has the form of an account name alone. Going on without a SID would strip the
    // inherited access and grant the user nothing in return, so the work must stop before icacls.
    EXPECT_EQ(messageOf([&] { protectDirectory(dir.path()); }), "Cannot protect local data");
    EXPECT_EQ(log_.calls().size(), 1u) << "icacls ran without a SID";
  }
  {
    ScopedEnv acl("QV_FAKE_ICACLS_EXIT", "5");
    EXPECT_EQ(messageOf([&] { protectDirectory(dir.path()); }),
              "Windows could not protect the data directory");
  }
  {
    ScopedEnv path("PATH", "C:\\qv-no-such-dir");
    // Now whoami itself cannot be started. Only the numeric suffix is compared, since the words
    // before it are the system's and may vary with its language.
    EXPECT_NE(messageOf([&] { protectDirectory(dir.path()); }).find("(os error 2)"), std::string::npos);
  }
}

// A directory junction made the way mklink /J makes one: a mount-point reparse point.
bool makeJunction(const fs::path& link, const fs::path& target) {
  // A reparse point is set on an existing, empty directory, so that comes first. When a later step
  // fails, this plain directory stays behind and the caller has to remove it.
  fs::create_directory(link);
  // Windows opens a directory handle only with backup semantics; the other flag addresses the link
  // itself and not what it leads to.
  HANDLE h = ::CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const std::wstring substitute = L"\\??\\" + target.native();
  const std::wstring print = target.native();
  const auto subBytes = static_cast<USHORT>(substitute.size() * sizeof(wchar_t));
  const auto printBytes = static_cast<USHORT>(print.size() * sizeof(wchar_t));
  // An 8-byte header, four 16-bit offsets and lengths, then both names, each with a two-byte
  // terminator. For the target C:\t the names take 16 and 8 bytes, so the buffer has 8 + 8 + 16 +
  // 2 + 8 + 2 = 44 bytes, ReparseDataLength is 36 and PrintNameOffset is 18.
  std::vector<char> buffer(8 + 8 + subBytes + 2 + printBytes + 2, 0);
  auto put16 = [&](std::size_t at, USHORT v) { std::memcpy(buffer.data() + at, &v, sizeof v); };
  const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
  std::memcpy(buffer.data(), &tag, sizeof tag);
  put16(4, static_cast<USHORT>(buffer.size() - 8));  // ReparseDataLength
  put16(8, 0);                                       // SubstituteNameOffset
  // Lengths are in bytes and leave out the terminators; offsets count from byte 16, where the
  // names begin.
  put16(10, subBytes);
  put16(12, static_cast<USHORT>(subBytes + 2));  // PrintNameOffset
  put16(14, printBytes);
  std::memcpy(buffer.data() + 16, substitute.data(), subBytes);
  std::memcpy(buffer.data() + 16 + subBytes + 2, print.data(), printBytes);
  DWORD returned = 0;
  const BOOL ok = ::DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buffer.data(),
                                    static_cast<DWORD>(buffer.size()), nullptr, 0, &returned, nullptr);
  ::CloseHandle(h);
  return ok;
}

// Wine makes no junctions (FSCTL_SET_REPARSE_POINT is unsupported, CreateSymbolicLinkW makes
// nothing) but shows a Unix symbolic link as a reparse point; such links are made and removed
// by Unix programs started through start /unix. Empty outside Wine.
std::optional<std::string> unixName(const fs::path& path) {
  using UnixName = char* (*)(const wchar_t*);
  // The export exists only in Wine, so elsewhere the lookup gives null and the result is empty.
  // The step through void (*)() keeps compilers from warning about a cast between unlike function
  // types.
  const auto name = reinterpret_cast<UnixName>(reinterpret_cast<void (*)()>(
      ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  char* text = name ? name(path.c_str()) : nullptr;
  if (!text) return std::nullopt;
  std::string out(text);
  ::HeapFree(::GetProcessHeap(), 0, text);
  return out;
}

// Runs a Unix program and waits until `path` exists or not, as `exists` asks.
bool runUnix(std::vector<std::string> command, const fs::path& path, bool exists) {
  process::Options o;
  o.program = "start.exe";
  o.args = {"/wait", "/unix"};
  o.args.insert(o.args.end(), command.begin(), command.end());
  if (process::run(o).exitCode != 0) return false;
  // start returns before the Unix program has ended
  auto present = [&] { return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; };
  // Polls for at most 100 × 50 ms, about five seconds, and then looks once more, so a command that
  // had no effect is reported as a failure and does not hang the test.
  for (int i = 0; i < 100 && present() != exists; ++i) ::Sleep(50);
  return present() == exists;
}

TEST_F(WindowsPlatform, JunctionsAndLinksAreLinks) {
  TempDir dir;
  const fs::path target = dir.path() / "target";
  fs::create_directory(target);
  // An ordinary directory and a missing name both answer false without an error, which shows that
  // the later true comes from the link.
  EXPECT_FALSE(isLink(target));
  EXPECT_FALSE(isLink(dir.path() / "absent"));

  const fs::path junction = dir.path() / "junction";
  const auto unixLink = unixName(junction), unixTarget = unixName(target);
  bool wine = false;
  // A failed attempt leaves an empty directory under the link's name. It has to go before ln runs,
  // because ln would otherwise put the new link inside it.
  if (!makeJunction(junction, target)) {
    ASSERT_TRUE(unixLink && unixTarget) << "no junction: " << win32::lastError().message();
    ::RemoveDirectoryW(junction.c_str());
    ASSERT_TRUE(runUnix({"/bin/ln", "-s", *unixTarget, *unixLink}, junction, true));
    wine = true;
  }
  EXPECT_TRUE(isLink(junction));
  EXPECT_TRUE(fs::is_directory(junction / "."));  // it does lead to a fine directory
  // The link alone goes, before the directory's removal could walk through it.
  if (wine)
    EXPECT_TRUE(runUnix({"/bin/rm", *unixLink}, junction, false));
  else
    EXPECT_TRUE(::RemoveDirectoryW(junction.c_str()));
  // The target must outlive the link; losing it would mean that the removal had followed the link.
  EXPECT_TRUE(fs::is_directory(target));
}

TEST_F(WindowsPlatform, LockRefusesASecondHolderUntilReleased) {
  TempDir dir;
  const fs::path file = dir.path() / "service.lock";
  // The optional lets the test destroy the moved-from lock at a chosen moment.
  std::optional<FileLock> first(FileLock::acquire(file));
  // The second attempt comes from the same process and is still refused, so the lock also keeps
  // out other holders within one process.
  const std::string refused = messageOf([&] { FileLock::acquire(file); });
  EXPECT_EQ(refused, win32::systemError(ERROR_LOCK_VIOLATION).message());
  FileLock moved(std::move(*first));
  first.reset();  // a moved-from lock releases nothing
  EXPECT_EQ(messageOf([&] { FileLock::acquire(file); }), refused);
  { FileLock gone(std::move(moved)); }
  // The lock passed from moved to gone and ended with that block, so the file is free again. The
  // lock acquired here is a temporary and is released at the end of the statement.
  EXPECT_NO_THROW(FileLock::acquire(file));
  // The lock file stays on disk and empty: its presence alone does not mean that it is held.
  EXPECT_EQ(fs::file_size(file), 0u);
  // Error 3 is "path not found": acquire creates the file but not its parent directory.
  EXPECT_NE(
      messageOf([&] { FileLock::acquire(dir.path() / "no-dir" / "service.lock"); }).find("(os error 3)"),
      std::string::npos);
}

TEST_F(WindowsPlatform, ElevationIsFltmcExitingZero) {
  {
    ScopedEnv elevated("QV_FAKE_ELEVATED", "1");
    EXPECT_TRUE(isElevated());
  }
  // Without the variable the fake exits with 0x80070005, and a nonzero code means not elevated.
  EXPECT_FALSE(isElevated());
  // Two questions lead to two runs, so the first answer is not remembered.
  EXPECT_EQ(log_.calls(), (std::vector<std::string>{"0001-fltmc", "0002-fltmc"}));
  EXPECT_TRUE(log_.args("0001-fltmc").empty());
  ScopedEnv path("PATH", "C:\\qv-no-such-dir");
  EXPECT_THROW(isElevated(), Error);  // a missing fltmc is an error, not "not elevated"
}

TEST_F(WindowsPlatform, BrowserThroughRundll32) {
  const std::string url = "http://127.0.0.1:18741/#setup=" + std::string(64, 'a');
  EXPECT_TRUE(openBrowser(url));
  // openBrowser may return before the started program has written its record, so the log is
  // awaited before it is read.
  ASSERT_TRUE(log_.awaitCalls(1));
  EXPECT_EQ(log_.args("0001-rundll32"), (std::vector<std::string>{"url.dll,FileProtocolHandler", url}));
  ScopedEnv path("PATH", "C:\\qv-no-such-dir");
  // A launcher that cannot be started gives false here, where isElevated throws.
  EXPECT_FALSE(openBrowser(url));
}

// Points standard input at a pipe holding `text` for the object's lifetime.
class PipedStdin {
 public:
  // The text is written before anything reads it, so it must fit into the pipe's buffer; a longer
  // one would block the constructor. SetStdHandle changes what GetStdHandle returns from then on,
  // not the C runtime's stdin.
  explicit PipedStdin(const std::string& text) : saved_(::GetStdHandle(STD_INPUT_HANDLE)) {
    ::CreatePipe(&read_, &write_, nullptr, 0);
    DWORD n = 0;
    ::WriteFile(write_, text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
    ::SetStdHandle(STD_INPUT_HANDLE, read_);
  }
  ~PipedStdin() {
    ::SetStdHandle(STD_INPUT_HANDLE, saved_);
    ::CloseHandle(read_);
    if (write_) ::CloseHandle(write_);
  }
  // Once the writer is closed, a reader that has drained the pipe sees the end of input and does
  // not wait for more. The null left in write_ keeps the destructor from closing the handle again.
  void closeWriter() { ::CloseHandle(std::exchange(write_, nullptr)); }
  std::string rest() {
    // With the writer still open, the loop below would block after the last byte.
    closeWriter();
    std::string out;
    char c;
    DWORD n = 0;
    while (::ReadFile(read_, &c, 1, &n, nullptr) && n == 1) out += c;
    return out;
  }

 private:
  HANDLE saved_, read_ = nullptr, write_ = nullptr;
};

TEST_F(WindowsPlatform, PasswordFromPipedInputTakesOneLine) {
  PipedStdin in("correct horse \xc3\xa9\r\nRepeat\n");
  EXPECT_EQ(readPassword("New owner password: "), "correct horse \xc3\xa9");
  // The second line is still in the pipe, so readPassword stopped at the line feed and took
  // nothing beyond it. The carriage return was consumed but is not part of the password.
  EXPECT_EQ(in.rest(), "Repeat\n");
  // This object saves the first pipe as the previous input. Destruction runs in reverse order, so
  // the original handle is restored last.
  PipedStdin last("no line feed");
  last.closeWriter();
  EXPECT_EQ(readPassword("Repeat password: "), "no line feed");
  // At the end of input the result is an empty string and not an error, so a caller cannot tell it
  // from an empty line.
  EXPECT_EQ(readPassword("Repeat password: "), "");
}

TEST_F(WindowsPlatform, KnownFoldersAndMachineFacts) {
  const fs::path data = defaultDataDir();
  EXPECT_TRUE(data.is_absolute());
  EXPECT_EQ(data.filename(), "data");
  EXPECT_EQ(data.parent_path().filename(), "Quorvelin Local");
  EXPECT_EQ(data.parent_path().parent_path().filename(), "Quorvelin");
  // The data directory lies three levels below this folder; only this outermost one is required to
  // exist.
  EXPECT_TRUE(fs::is_directory(data.parent_path().parent_path().parent_path()));  // Local AppData
  const auto profile = userProfileDir();
  ASSERT_TRUE(profile);
  EXPECT_TRUE(fs::is_directory(*profile));
  EXPECT_FALSE(invokingUserDataDir());

  wchar_t self[MAX_PATH];
  ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  EXPECT_EQ(currentExecutable(), fs::path(self));
  EXPECT_TRUE(fs::is_regular_file(currentExecutable()));

  const Memory m = memory();
  // The bound is 64 MiB, or 67108864 bytes, low enough for any test machine yet high enough to
  // expose a figure given in kilobytes or megabytes.
  EXPECT_GT(m.totalBytes, 64u << 20);
  EXPECT_GT(m.availableBytes, 0u);
  EXPECT_LE(m.availableBytes, m.totalBytes);
  EXPECT_GT(diskFreeBytes(fs::temp_directory_path()), 0u);
  // A volume that cannot be queried counts as having no free space; no exception is thrown.
  EXPECT_EQ(diskFreeBytes("Q:\\qv-no-such-volume\\"), 0u);
  EXPECT_GE(cores(), 1u);
  EXPECT_FALSE(hostName().empty());
}

TEST(WindowsErrors, SystemTextsFromFormatMessage) {
  EXPECT_EQ(win32::systemError(ERROR_ACCESS_DENIED).message(),
            win32::systemText(ERROR_ACCESS_DENIED) + " (os error 5)");
  // Guards the check above, which would also pass if both sides had fallen back to the text for
  // unknown codes.
  EXPECT_NE(win32::systemText(ERROR_ACCESS_DENIED), "Unknown error");
  EXPECT_NE(win32::systemText(ERROR_FILE_NOT_FOUND), win32::systemText(ERROR_ACCESS_DENIED));
  const std::string text = win32::systemText(ERROR_SHARING_VIOLATION);
  EXPECT_FALSE(text.empty());
  // FormatMessage normally ends its text with a line break; left in, it would separate the message
  // from the "(os error N)" that follows.
  EXPECT_FALSE(std::isspace(static_cast<unsigned char>(text.back()))) << "the line break stays out";
  EXPECT_EQ(win32::systemText(0x2fffffff), "Unknown error");
}

}  // namespace
}  // namespace qv::platform
