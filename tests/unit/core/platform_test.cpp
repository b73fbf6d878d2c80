/*
 * Checks the system layer against the machine the tests run on: file locks, link detection,
 * password input from a pipe and basic machine facts. Values that differ between machines are
 * tested by limits or against a second source, not by fixed numbers.
 */
#include "platform/platform.hpp"
#include "qv/error.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

namespace qv::platform {
namespace {

TEST(PlatformTest, FileLockIsExclusiveUntilReleased) {
  qv::testing::TempDir tmp;
  fs::path file = tmp.path() / "service.lock";
  {
    FileLock held = FileLock::acquire(file);
    // The second attempt comes from the same process, so the lock has to conflict between two
    // openings of the file, not just between processes.
    EXPECT_THROW(FileLock::acquire(file), Error);
    FileLock moved(std::move(held));
    EXPECT_THROW(FileLock::acquire(file), Error) << "the moved lock still holds";
  }
  // Both lock objects are gone, and the temporary one made here is released at once.
  EXPECT_NO_THROW(FileLock::acquire(file));
  EXPECT_EQ(fs::file_size(file), 0u);
}

TEST(PlatformTest, IsLinkLooksAtThePathItself) {
  qv::testing::TempDir tmp;
  fs::create_directories(tmp.path() / "dir");
  fs::create_directory_symlink(tmp.path() / "dir", tmp.path() / "link");
  fs::create_directory_symlink(tmp.path() / "nowhere", tmp.path() / "dangling");
  EXPECT_FALSE(isLink(tmp.path() / "dir"));
  EXPECT_TRUE(isLink(tmp.path() / "link"));
  EXPECT_TRUE(isLink(tmp.path() / "dangling"));
  EXPECT_FALSE(isLink(tmp.path() / "absent"));
}

TEST(PlatformTest, ReadPasswordTakesOneLineAtATimeFromPipedInput) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Three line endings in one text: a line feed, a carriage return with line feed, and none at the
  // end.
  const std::string input = "first secret\nsecond\r\nlast";
  ASSERT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(fds[1]);
  // Standard input is put back before the expectations, so a failure there cannot leave it on the
  // pipe.
  int savedStdin = ::dup(STDIN_FILENO);
  ::dup2(fds[0], STDIN_FILENO);
  ::close(fds[0]);
  std::string a = readPassword("Password: ");
  std::string b = readPassword("Again: ");
  std::string c = readPassword("Last: ");
  // The write end is closed, so this read meets the end of input and gives an empty text instead
  // of waiting.
  std::string d = readPassword("Nothing left: ");
  ::dup2(savedStdin, STDIN_FILENO);
  ::close(savedStdin);
  EXPECT_EQ(a, "first secret");
  EXPECT_EQ(b, "second");
  EXPECT_EQ(c, "last");
  EXPECT_EQ(d, "");
}

TEST(PlatformTest, MachineFacts) {
  Memory m = memory();
  EXPECT_GT(m.totalBytes, 0u);
  EXPECT_GT(m.availableBytes, 0u);
  EXPECT_LE(m.availableBytes, m.totalBytes);
  EXPECT_GT(diskFreeBytes(fs::temp_directory_path()), 0u);
  EXPECT_EQ(diskFreeBytes("/qv/no/such/path"), 0u);
  EXPECT_GE(cores(), 1u);
  EXPECT_FALSE(hostName().empty());
  EXPECT_EQ(fs::canonical(currentExecutable()), fs::canonical("/proc/self/exe"));
  EXPECT_EQ(isElevated(), ::geteuid() == 0);
}

}  // namespace
}  // namespace qv::platform
