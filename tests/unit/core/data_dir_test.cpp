/*
 * Covers preparing and locating the data directory, creating and reading the key files in it, and
 * the Windows texts used to restrict access to it. The file tests work in temporary directories
 * and look at modes, contents and entry counts afterwards, so a refusal must also leave things as
 * they were. Failures are compared as message text through errorOf. The environment tests change
 * variables of the whole process and put them back when they end.
 */
#include "store/data_dir.hpp"
#include "platform/platform.hpp"
#include "qv/error.hpp"
#include "support/error_of.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <latch>
#include <sstream>
#include <thread>
#include <vector>

namespace qv::store {
namespace {

using qv::testing::errorOf;

// Compared word for word, so rewording the message in the store means changing it here too.
constexpr const char* kForeign =
    "Choose a new directory dedicated to Quorvelin. The selected directory contains other files.";
constexpr const char* kInvalidKey = "Invalid service credential. Restore the data directory from backup.";

// Binary mode keeps line ends as they are. A file that cannot be opened reads as an empty string,
// so a missing file and an empty one look the same here.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const fs::path& p, const std::string& text) {
  // The temporary stream is closed at the end of this statement, so the text is in the file when
  // the function returns.
  std::ofstream(p, std::ios::binary) << text;
}

// Looks at the path itself, not at a link's target. The struct starts zeroed, so a failed call
// gives 0, which matches none of the modes expected here. The mask drops the file type: 040700
// becomes 0700.
unsigned modeOf(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(DataDirTest, FreshDirectoryIsCreatedProtectedAndMarked) {
  qv::testing::TempDir tmp;
  // Two parents are missing as well, so the whole chain has to be created.
  fs::path dir = tmp.path() / "a" / "b" / "data";
  prepareDataDir(dir);
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_EQ(readFile(dir / ".quorvelin-local-dir"), "Quorvelin Local\n");

  // Again on the prepared directory: nothing changes, a loosened mode is restored.
  auto markerTime = fs::last_write_time(dir / ".quorvelin-local-dir");
  ::chmod(dir.c_str(), 0755);
  prepareDataDir(dir);
  EXPECT_EQ(modeOf(dir), 0700u);
  // An equal time shows that the marker was not written again, and the count of 1 that nothing
  // else was put beside it.
  EXPECT_EQ(fs::last_write_time(dir / ".quorvelin-local-dir"), markerTime);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST(DataDirTest, ExistingContentsDecideWhetherTheDirectoryIsAccepted) {
  struct Case {
    // An empty directory is accepted, and so is one that holds the marker, instance.key or
    // local.sqlite3, even beside foreign files. A lone vault.key does not identify the directory.
    std::vector<std::string> files;
    bool accepted;
  } cases[] = {
      {{}, true},
      {{"notes.txt"}, false},
      {{"notes.txt", ".quorvelin-local-dir"}, true},
      {{"instance.key"}, true},
      {{"local.sqlite3"}, true},
      {{"notes.txt", "local.sqlite3"}, true},
      {{"vault.key"}, false},
  };
  for (const auto& k : cases) {
    qv::testing::TempDir tmp;
    fs::path dir = tmp.path() / "data";
    fs::create_directories(dir);
    ::chmod(dir.c_str(), 0755);
    // The mode was just set to 0755, so acceptance shows as a change to 0700 and a refusal as no
    // change. The marker gets its real text because the accepted branch compares it.
    for (const auto& f : k.files) writeFile(dir / f, f == ".quorvelin-local-dir" ? "Quorvelin Local\n" : "x");
    std::string label = k.files.empty() ? "(empty)" : k.files.front() + "...";
    if (k.accepted) {
      EXPECT_NO_THROW(prepareDataDir(dir)) << label;
      EXPECT_EQ(readFile(dir / ".quorvelin-local-dir"), "Quorvelin Local\n") << label;
      EXPECT_EQ(modeOf(dir), 0700u) << label;
    } else {
      EXPECT_EQ(errorOf([&] { prepareDataDir(dir); }), kForeign) << label;
      EXPECT_FALSE(fs::exists(dir / ".quorvelin-local-dir")) << label << ": left unchanged";
      EXPECT_EQ(modeOf(dir), 0755u) << label << ": left unchanged";
    }
  }
}

TEST(DataDirTest, LinkIsRefusedEvenToAFineDirectory) {
  qv::testing::TempDir tmp;
  fs::create_directories(tmp.path() / "target");
  fs::create_directory_symlink(tmp.path() / "target", tmp.path() / "data");
  EXPECT_EQ(errorOf([&] { prepareDataDir(tmp.path() / "data"); }),
            "Choose a local directory outside junctions or links.");
  // An empty target shows that the refusal came before a marker could be written through the link.
  EXPECT_TRUE(fs::is_empty(tmp.path() / "target"));
}

TEST(DataDirTest, DanglingLinkIsRefusedAsALink) {
  qv::testing::TempDir tmp;
  // A check that follows links would report that nothing is there and might go on to create the
  // directory. The expected message is the one for a working link, and the target must stay
  // absent.
  fs::create_directory_symlink(tmp.path() / "gone", tmp.path() / "data");
  EXPECT_EQ(errorOf([&] { prepareDataDir(tmp.path() / "data"); }),
            "Choose a local directory outside junctions or links.");
  EXPECT_FALSE(fs::exists(tmp.path() / "gone"));
}

TEST(DataDirTest, DirectoryOfAnotherUserIsRefusedUnchanged) {
  // Giving a directory away takes root's rights, so the test is skipped for other users.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a directory to another user";
  qv::testing::TempDir tmp;
  fs::path dir = tmp.path() / "data";
  fs::create_directories(dir);
  ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  ::chmod(dir.c_str(), 0755);
  // Root could change this mode in spite of the foreign owner, so the refusal has to come from
  // looking at the owner, not from a failed chmod.
  EXPECT_EQ(errorOf([&] { prepareDataDir(dir); }), "Cannot protect local data");
  EXPECT_EQ(modeOf(dir), 0755u);
  EXPECT_FALSE(fs::exists(dir / ".quorvelin-local-dir"));
}

TEST(DataDirTest, PathThatIsAFileFailsWithSystemMessage) {
  qv::testing::TempDir tmp;
  writeFile(tmp.path() / "file", "x");
  // A regular file stands in the middle of the path, so the system reports the error. Only its
  // part of the message is searched for, as the rest is not fixed here.
  std::string message = errorOf([&] { prepareDataDir(tmp.path() / "file" / "data"); });
  EXPECT_NE(message.find("Not a directory"), std::string::npos) << message;
}

TEST(DataDirTest, KeyFilesAreValidatedExactly) {
  const std::string lower(64, 'a');
  // 16 digits and 48 times F make the full 64 characters, with every upper-case digit present.
  const std::string upper = "0123456789ABCDEF" + std::string(48, 'F');
  struct Case {
    // Valid means exactly 64 hex digits in either case. Nothing is trimmed: a valid key followed
    // by a line feed has 65 characters and is refused.
    std::string content;
    bool valid;
  } cases[] = {
      {lower, true},
      {upper, true},
      {"0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789AbCdEf", true},
      {lower + "\n", false},
      {std::string(63, 'a'), false},
      {std::string(63, 'a') + "g", false},
      {std::string(63, 'a') + " ", false},
      {"", false},
      {std::string(200, 'a'), false},
  };
  for (const auto& k : cases) {
    qv::testing::TempDir tmp;
    writeFile(tmp.path() / "instance.key", k.content);
    if (k.valid) {
      // The mixed-case key must come back unchanged, so loading may not convert it to lower case.
      EXPECT_EQ(loadOrCreateKey(tmp.path(), "instance.key"), k.content) << "returned as written";
    } else {
      EXPECT_EQ(errorOf([&] { loadOrCreateKey(tmp.path(), "instance.key"); }), kInvalidKey) << k.content;
      // A damaged key has to stay on disk for the user to restore; replacing it would hide the
      // damage behind a new key.
      EXPECT_EQ(readFile(tmp.path() / "instance.key"), k.content) << "never regenerated";
    }
    EXPECT_EQ(isValidKeyText(k.content), k.valid) << k.content;
  }
}

TEST(DataDirTest, MissingKeyIsCreatedOnceAsLowerHex) {
  qv::testing::TempDir tmp;
  std::string key = loadOrCreateKey(tmp.path(), "vault.key");
  EXPECT_EQ(key.size(), 64u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos) << key;
  EXPECT_EQ(readFile(tmp.path() / "vault.key"), key) << "no line feed";
  EXPECT_EQ(modeOf(tmp.path() / "vault.key"), 0600u);
  // The second call must read the first one's file, while another file name below gets a key of
  // its own.
  EXPECT_EQ(loadOrCreateKey(tmp.path(), "vault.key"), key);
  EXPECT_NE(loadOrCreateKey(tmp.path(), "edge.key"), key);
  // Any text but "(no error)" passes, so a failure is required without fixing its wording. The
  // missing directory must not be created on the way.
  EXPECT_NE(errorOf([&] { loadOrCreateKey(tmp.path() / "missing", "vault.key"); }), "(no error)");
  EXPECT_FALSE(fs::exists(tmp.path() / "missing"));
}

// A second creator (another thread here; the launcher's proof or a second controller in use)
// must never read a key file that is still being written, nor replace one another's key.
TEST(DataDirTest, ConcurrentCreatorsAllReadTheOneKey) {
  constexpr int kThreads = 6;
  // The race exists only while the key file is missing, so each round starts with a fresh
  // directory.
  for (int round = 0; round < 40; ++round) {
    qv::testing::TempDir tmp;
    // Holds the threads until all six have arrived, so that their calls overlap as much as
    // possible.
    std::latch start(kThreads);
    std::vector<std::string> keys(kThreads);
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        // An exception leaving a thread would end the process. Its text goes into the thread's
        // slot instead, where it cannot equal the key on disk. No lock is needed, as each thread
        // writes only its own element.
        try {
          keys[i] = loadOrCreateKey(tmp.path(), "instance.key");
        } catch (const std::exception& e) {
          keys[i] = e.what();
        }
      });
    }
    // Destroying the jthreads joins them; before that the keys may not be read.
    threads.clear();
    const std::string onDisk = readFile(tmp.path() / "instance.key");
    ASSERT_TRUE(isValidKeyText(onDisk)) << "round " << round;
    for (const auto& key : keys) ASSERT_EQ(key, onDisk) << "round " << round;
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1)
        << "no temporary file left behind";
  }
}

// These tests are about the environment itself; they change it from one thread only.
// NOLINTBEGIN(concurrency-mt-unsafe)
class EnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"QUORVELIN_LOCAL_DATA", "XDG_DATA_HOME", "HOME"}) {
      const char* v = std::getenv(name);
      // The value is copied because a later setenv may invalidate the pointer. An empty optional
      // records "not set", which is different from set to an empty text.
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
  }
  void TearDown() override {
    // Runs after a failed assertion too, so later tests see the variables as they were, including
    // those that were not set.
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(EnvTest, DefaultDataDirectory) {
  ::setenv("QUORVELIN_LOCAL_DATA", "/srv/qv", 1);
  EXPECT_EQ(resolveDefaultDataDir(), fs::path("/srv/qv"));
  // The empty text counts as a relative path and is an error; it is not treated like an unset
  // variable.
  for (const char* relative : {"data", "", "./x"}) {
    ::setenv("QUORVELIN_LOCAL_DATA", relative, 1);
    EXPECT_EQ(errorOf([] { resolveDefaultDataDir(); }), "The data directory must be absolute") << relative;
  }
  ::unsetenv("QUORVELIN_LOCAL_DATA");
  ::setenv("HOME", "/home/someone", 1);
  ::setenv("XDG_DATA_HOME", "/xdg", 1);
  // XDG_DATA_HOME goes before HOME. Unlike the program's own variable, a relative value in it
  // raises no error and is passed over, which gives the path under HOME below.
  EXPECT_EQ(resolveDefaultDataDir(), fs::path("/xdg/quorvelin-local"));
  ::setenv("XDG_DATA_HOME", "relative", 1);
  EXPECT_EQ(resolveDefaultDataDir(), fs::path("/home/someone/.local/share/quorvelin-local"));
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("HOME");
  EXPECT_TRUE(resolveDefaultDataDir().is_absolute()) << "the account database names a home";
}
// NOLINTEND(concurrency-mt-unsafe)

TEST(WindowsTextsTest, WhoamiSid) {
  struct Case {
    std::string output;
    // The SID is the last quoted field, whether one, two or three fields are given, and blanks
    // around the line are ignored. It must begin with an upper-case "S-1-" and go on with digits
    // and hyphens; otherwise the result is empty.
    std::optional<std::string> sid;
  } cases[] = {
      {"\"desktop-1\\ann\",\"S-1-5-21-1004336348-1177238915-682003330-1001\"\r\n",
       "S-1-5-21-1004336348-1177238915-682003330-1001"},
      {"  \"S-1-5-18\"  ", "S-1-5-18"},
      {"\"a\",\"b\",\"S-1-5-32-544\"", "S-1-5-32-544"},
      {"\"desktop-1\\ann\",\"S-1-5-21-x\"", std::nullopt},
      {"\"desktop-1\\ann\",\"s-1-5-21\"", std::nullopt},
      {"\"desktop-1\\ann\",\"S-2-5-21\"", std::nullopt},
      {"\"desktop-1\\ann\",\"S-1-5 21\"", std::nullopt},
      {"\"desktop-1\\ann\"", std::nullopt},
      {"ERROR: access denied", std::nullopt},
      {"", std::nullopt},
      {"  \r\n", std::nullopt},
  };
  for (const auto& k : cases) EXPECT_EQ(platform::parseWhoamiSid(k.output), k.sid) << k.output;
}

TEST(WindowsTextsTest, IcaclsArguments) {
  // The directory stays one argument despite its space, with no quotes added. The star tells
  // icacls that a SID follows instead of an account name, so the result does not depend on the
  // system's language. Inherited rights are removed, and the user, the system account and the
  // administrators get full control.
  EXPECT_EQ(platform::icaclsArguments("C:\\Users\\ann\\AppData\\Local\\Quorvelin\\Quorvelin Local\\data",
                                      "S-1-5-21-1"),
            (std::vector<std::string>{"C:\\Users\\ann\\AppData\\Local\\Quorvelin\\Quorvelin Local\\data",
                                      "/inheritance:r", "/grant:r", "*S-1-5-21-1:(OI)(CI)F",
                                      "*S-1-5-18:(OI)(CI)F", "*S-1-5-32-544:(OI)(CI)F"}));
}

}  // namespace
}  // namespace qv::store
