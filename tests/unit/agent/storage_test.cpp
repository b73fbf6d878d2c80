/*
 * Tests the shell scripts that manage project quotas and volume contents, the container bodies of
 * the helpers that run them, and the recognition of older file-browser containers. The script
 * tests run the real script text in a local shell: a fixture rewrites the container paths to a
 * temporary directory, puts stub tools first in PATH, and the test then inspects exit codes, the
 * stub log and the resulting files. Quota tests depend on the order of the logged calls, and
 * volume tests on which entries and directory inodes survive. The remaining tests compare plain
 * values and JSON without running anything.
 */
#include "storage/storage.hpp"
#include "qv/crypto.hpp"
#include "qv/process.hpp"
#include "storage/helper.hpp"
#include "storage/scripts.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <regex>

namespace qv::agent::storage {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// The digest's leading bytes are read as one 32-bit number and 0 is replaced by 1, so the digests
// 0 and 1 share a number. Two identifiers can therefore collide, which is why the quota scripts
// record an owner for each number.
TEST(ProjectNumberTest, FirstFourDigestBytesBigEndianAndNeverZero) {
  EXPECT_EQ(projectNumberFromDigest({0, 0, 0, 0}), 1u);
  EXPECT_EQ(projectNumberFromDigest({0, 0, 0, 1}), 1u);
  EXPECT_EQ(projectNumberFromDigest({0xca, 0x97, 0x81, 0x12}), 0xca978112u);
  // sha256("a") = ca978112..., sha256("abc") = ba7816bf...
  EXPECT_EQ(projectNumber("a"), 0xca978112u);
  EXPECT_EQ(projectNumber("abc"), 0xba7816bfu);
}

// Creates missing parents and replaces existing content. The temporary stream is closed at the end
// of the statement, so a script started afterwards sees the whole text.
void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A file that does not exist reads as an empty string; log() relies on this when no stub has been
// called.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Directory iteration has no fixed order, so the names are sorted by byte value to compare with
// literal lists: "..odd" comes before ".hidden" because '.' is below 'h'. Hidden entries are
// included, "." and ".." are not.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Runs the helper scripts on the local shell, with the container paths moved into a temporary
// directory and the privileged tools (xfs_quota, mknod, stat -f, chown) replaced by recorders.
class ScriptSandbox : public ::testing::Test {
 protected:
  void SetUp() override {
    stubs_ = root() / "stubs";
    // Logs its arguments and answers only the state query. QV_TEST_ENFORCEMENT lets a test report
    // quotas as OFF; the default is ON.
    stub("xfs_quota", R"(echo "$*" >> "$QV_TEST_LOG"
case "$*" in *"state -p"*) echo "Project quota state on /storage"; echo "  Enforcement: ${QV_TEST_ENFORCEMENT:-ON}" ;; esac)");
    // Only logs, so no device node appears and root is not needed.
    stub("mknod", R"(echo "mknod $*" >> "$QV_TEST_LOG")");
    // Fakes just the file system type. Other uses go to the real tool by absolute path, since a
    // lookup through PATH would find this stub again.
    stub("stat", R"(if [ "$1" = -f ]; then echo "${QV_TEST_FSTYPE:-xfs}"; else exec /usr/bin/stat "$@"; fi)");
    // Succeeds without logging, so changes of owner are not visible to the tests.
    stub("chown", "exit 0");
  }

  const fs::path& root() const { return tmp_.path(); }
  // Maps a container path into the sandbox. The leading slash has to go, because joining with an
  // absolute path would discard root(); the argument must therefore start with a slash and not be
  // empty.
  fs::path path(std::string_view inContainer) const { return root() / std::string(inContainer.substr(1)); }

  void stub(const std::string& name, const std::string& body) {
    writeFile(stubs_ / name, "#!/bin/sh\n" + body + "\n");
    fs::permissions(stubs_ / name, fs::perms::owner_all);
  }

  // Prefixes each listed container path in the script with the sandbox root, so "/storage/a"
  // becomes root() + "/storage/a". The match is purely textual: a script that starts using another
  // container path needs it added to this list, or it would touch the real path on the machine
  // running the tests.
  std::string adapt(const std::string& script) const {
    static const std::regex kPaths(
        "/proc/self/mountinfo|/quota-ids|/storage|/snapshot|/legacy|/undo|/candidate|/vol");
    std::string out;
    std::string prefix = root().string();
    std::regex_replace(std::back_inserter(out), script.begin(), script.end(), kPaths, prefix + "$&");
    return out;
  }

  // Runs the adapted script with the stubs ahead of the normal PATH, so the real tools still serve
  // whatever is not stubbed. The -e flag ends the script at the first failing command, and the
  // tests read that failure from the exit code.
  process::Result run(const std::string& script, std::vector<std::pair<std::string, std::string>> env = {}) {
    env.emplace_back("PATH", stubs_.string() + ":" + std::getenv("PATH"));
    env.emplace_back("QV_TEST_LOG", (root() / "log").string());
    return process::run({.program = "/bin/sh", .args = {"-ec", adapt(script)}, .env = env});
  }

  std::string log() const { return readFile(root() / "log"); }

  qv::testing::TempDir tmp_;
  // Set in SetUp, which has to run before stub() or run() is used.
  fs::path stubs_;
};

class QuotaScriptTest : public ScriptSandbox {
 protected:
  // The base SetUp comes first because it creates the stubs. The mount line names the sandboxed
  // storage path, since adapt() rewrites the path the script looks for in the same way. Its two
  // optional fields before the " - " separator make sure the device is not found by a fixed column
  // count.
  void SetUp() override {
    ScriptSandbox::SetUp();
    writeFile(path("/proc/self/mountinfo"),
              "22 1 0:21 / /proc rw - proc proc rw\n"
              "36 22 7:9 / " +
                  path("/storage").string() +
                  " rw,noatime shared:1 master:2 - xfs /dev/qv-test-loop9 rw,prjquota\n");
    fs::create_directories(path("/storage"));
  }

  // The values travel as environment variables, not as part of the script text, so they are passed
  // as strings.
  process::Result setup(const std::string& id, const std::string& number, const std::string& size = "5") {
    return run(quotaSetupScript(), {{"QV_ID", id}, {"QV_NUMBER", number}, {"QV_SIZE_GB", size}});
  }
  process::Result release(const std::string& id, const std::string& number) {
    return run(quotaReleaseScript(), {{"QV_ID", id}, {"QV_NUMBER", number}});
  }
};

TEST_F(QuotaScriptTest, RegistersTheNumberAndSetsBothLimits) {
  auto r = setup("alpha", "77");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(fs::is_directory(path("/storage/alpha")));
  EXPECT_EQ(readFile(path("/quota-ids/77/owner")), "alpha") << "no line end";
  std::string storage = path("/storage").string();
  // The exact log fixes the order: the node for device 7:9, then the check of the quota state,
  // then the project tree, then the limits. A size of 5 appears as 5g for both the soft and the
  // hard limit.
  EXPECT_EQ(log(),
            "mknod -m 000 /dev/qv-test-loop9 b 7 9\n"
            "-x -c state -p " +
                storage +
                "\n"
                "-x -c project -s -p " +
                storage + "/alpha 77 " + storage +
                "\n"
                "-x -c limit -p bsoft=5g bhard=5g 77 " +
                storage + "\n");
  // The owner file already holds "alpha", so the number counts as its own and is not a collision.
  EXPECT_EQ(setup("alpha", "77", "20").exitCode, 0) << "running again for a new size is fine";
}

TEST_F(QuotaScriptTest, ACollidingIdentifierFailsAndLeavesTheOwnerAlone) {
  ASSERT_EQ(setup("alpha", "77").exitCode, 0);
  // Marks where alpha's calls end, so that only the calls made for beta are searched below.
  const std::size_t before = log().size();
  auto r = setup("beta", "77");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("project number 77 belongs to another project"), std::string::npos) << r.err;
  EXPECT_EQ(readFile(path("/quota-ids/77/owner")), "alpha");
  std::string betaCalls = log().substr(before);
  EXPECT_EQ(betaCalls.find("project -s"), std::string::npos) << betaCalls;
  EXPECT_EQ(betaCalls.find("limit"), std::string::npos) << betaCalls;
  // A prefix of the owner is another identifier too.
  EXPECT_EQ(setup("alph", "77").exitCode, 1);
}

// A directory for the number with an empty owner file belongs to nobody yet. Setup must accept it,
// or a run stopped between creating the file and writing the name would block that number for
// good.
TEST_F(QuotaScriptTest, AnEmptyOwnerLeftByACrashIsClaimed) {
  fs::create_directories(path("/quota-ids/12"));
  writeFile(path("/quota-ids/12/owner"), "");
  ASSERT_EQ(setup("gamma", "12").exitCode, 0);
  EXPECT_EQ(readFile(path("/quota-ids/12/owner")), "gamma");
}

TEST_F(QuotaScriptTest, RefusesStorageWithoutEnforcedXfsQuotas) {
  // The file system type is checked before the project directory is created, so a refusal leaves
  // no trace in the storage.
  auto notXfs =
      run(quotaSetupScript(),
          {{"QV_ID", "a"}, {"QV_NUMBER", "1"}, {"QV_SIZE_GB", "1"}, {"QV_TEST_FSTYPE", "ext2/ext3"}});
  EXPECT_EQ(notXfs.exitCode, 1);
  EXPECT_FALSE(fs::exists(path("/storage/a")));
  // Here the type is right but enforcement is off; the number must not be registered either, since
  // its limits would have no effect.
  auto off = run(quotaSetupScript(),
                 {{"QV_ID", "a"}, {"QV_NUMBER", "1"}, {"QV_SIZE_GB", "1"}, {"QV_TEST_ENFORCEMENT", "OFF"}});
  EXPECT_EQ(off.exitCode, 1);
  EXPECT_FALSE(fs::exists(path("/quota-ids/1")));
  EXPECT_EQ(setup("", "1").exitCode, 1) << "an empty identifier never reaches rm or mkdir";
}

TEST_F(QuotaScriptTest, ReleaseRemovesTheTreeAndOnlyItsOwnNumber) {
  ASSERT_EQ(setup("alpha", "77").exitCode, 0);
  writeFile(path("/storage/alpha/world/level.dat"), "x");
  fs::create_directories(path("/storage/beta/data"));
  // Beta releases a number that alpha owns: beta's own tree goes, while the registration stays
  // because the owner file names someone else. Without that comparison a collided identifier could
  // drop the registration of another project.
  ASSERT_EQ(release("beta", "77").exitCode, 0);
  EXPECT_FALSE(fs::exists(path("/storage/beta")));
  EXPECT_EQ(readFile(path("/quota-ids/77/owner")), "alpha") << "owned by another identifier";
  ASSERT_EQ(release("alpha", "77").exitCode, 0);
  EXPECT_FALSE(fs::exists(path("/storage/alpha")));
  EXPECT_FALSE(fs::exists(path("/quota-ids/77")));
  EXPECT_EQ(release("alpha", "77").exitCode, 0) << "releasing twice is fine";
  EXPECT_TRUE(fs::exists(path("/storage"))) << "never the whole root";
  // With an empty identifier the tree to delete would be the storage root itself, so the script
  // has to fail first.
  EXPECT_EQ(release("", "77").exitCode, 1);
}

TEST_F(QuotaScriptTest, DevicePreambleNeedsTheStorageMountAndADevice) {
  struct Case {
    const char* name;
    std::string mountinfo;
  };
  const std::string mount = path("/storage").string();
  // Each line breaks one thing the preamble relies on. The last one appends "2" to the mount
  // point, which a comparison by prefix would accept.
  const std::vector<Case> cases = {
      {"no line for /storage", "22 1 0:21 / /proc rw - proc proc rw\n"},
      {"source outside /dev", "36 22 0:50 / " + mount + " rw - overlay overlay rw\n"},
      {"no separator", "36 22 7:9 / " + mount + " rw shared:1 xfs /dev/loop9\n"},
      {"bad device number", "36 22 7x9 / " + mount + " rw - xfs /dev/qv-test-loop9 rw\n"},
      {"a longer mount point", "36 22 7:9 / " + mount + "2 rw - xfs /dev/qv-test-loop9 rw\n"},
  };
  for (const auto& c : cases) {
    writeFile(path("/proc/self/mountinfo"), c.mountinfo);
    // Without a log file readFile returns "", so each case starts from an empty record and cannot
    // pass or fail on calls of an earlier one.
    fs::remove(root() / "log");
    auto r = run(devicePreamble());
    EXPECT_EQ(r.exitCode, 1) << c.name;
    EXPECT_EQ(log(), "") << c.name << ": no device node is made";
  }
}

class VolumeScriptTest : public ScriptSandbox {
 protected:
  // The names cover what a simple shell pattern misses: "*" skips both dot entries, and ".[!.]*"
  // still skips "..odd". The link is relative, so it keeps its target when the whole tree moves.
  // RecoversInterruptedTransactions calls this again to rebuild the volume.
  void SetUp() override {
    ScriptSandbox::SetUp();
    writeFile(path("/vol/index.html"), "hello");
    writeFile(path("/vol/.hidden"), "h");
    writeFile(path("/vol/..odd"), "o");
    writeFile(path("/vol/site/app.js"), "js");
    fs::create_symlink("index.html", path("/vol/link"));
    fs::create_directories(path("/snapshot"));
  }
  // Listed in the byte order that entries() returns; keep it sorted when adding names.
  const std::vector<std::string> kOriginal{"..odd", ".hidden", "index.html", "link", "site"};
  // With the default empty argument the path ends in a slash. That suits a directory, but a link
  // to be created under this name must be addressed through path().
  fs::path layout(std::string_view sub = "") const {
    return path("/vol/.quorvelin-filebrowser") / std::string(sub);
  }
};

TEST_F(VolumeScriptTest, ArrangesTheFileBrowserLayoutAndUndoesIt) {
  // These two scripts answer by exit code, 0 meaning yes. On a plain volume the layout is not
  // present and is absent, and after arranging both answers turn round.
  EXPECT_EQ(run(hasLayoutScript()).exitCode, 1);
  EXPECT_EQ(run(layoutAbsentScript()).exitCode, 0);
  auto r = run(arrangeLayoutScript());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(entries(path("/vol")), std::vector<std::string>{".quorvelin-filebrowser"});
  // The extra parentheses keep the preprocessor from splitting the braced list at its commas.
  EXPECT_EQ(entries(layout()), (std::vector<std::string>{"config", "database", "files", "layout-v1"}));
  EXPECT_EQ(entries(layout("files")), kOriginal) << "hidden entries and links move too";
  EXPECT_TRUE(fs::is_symlink(layout("files/link")));
  EXPECT_EQ(run(hasLayoutScript()).exitCode, 0);
  EXPECT_EQ(run(checkLayoutScript()).exitCode, 0);
  EXPECT_EQ(run(layoutAbsentScript()).exitCode, 1);

  ASSERT_EQ(run(undoLayoutScript()).exitCode, 0);
  EXPECT_EQ(entries(path("/vol")), kOriginal);
  EXPECT_EQ(readFile(path("/vol/site/app.js")), "js");
  // A second undo must succeed and change nothing, so a caller can repeat it after an uncertain
  // outcome.
  EXPECT_EQ(run(undoLayoutScript()).exitCode, 0) << "nothing to undo";
  EXPECT_EQ(entries(path("/vol")), kOriginal);
}

// The marker layout-v1 is what separates the agent's own directory from a user's directory of the
// same name. Without it both arranging and checking must fail, and the user's files have to stay
// where they are.
TEST_F(VolumeScriptTest, RefusesAUserDirectoryWithTheReservedNameBeforeMovingAnything) {
  writeFile(layout("mine.txt"), "user data");
  auto r = run(arrangeLayoutScript());
  EXPECT_EQ(r.exitCode, 1);
  // The five original entries plus the reserved directory: nothing was moved before the refusal.
  EXPECT_EQ(entries(path("/vol")).size(), kOriginal.size() + 1);
  EXPECT_EQ(entries(layout()), std::vector<std::string>{"mine.txt"});
  EXPECT_EQ(run(checkLayoutScript()).exitCode, 1);
  fs::remove_all(layout());
  // The link leads to an existing directory, so a test that follows links would wrongly take it
  // for one.
  fs::create_directory_symlink(path("/vol/site"), path("/vol/.quorvelin-filebrowser"));
  EXPECT_EQ(run(arrangeLayoutScript()).exitCode, 1) << "a link with the reserved name";
  EXPECT_EQ(run(checkLayoutScript()).exitCode, 1);
}

// The old setup kept its database and settings in volumes of their own. Conversion copies both
// into the layout and moves the user's data below files, ending with the marker in place.
TEST_F(VolumeScriptTest, ConvertsALegacyFileBrowser) {
  writeFile(path("/legacy/database/filebrowser.db"), "db");
  writeFile(path("/legacy/config/settings.json"), "{}");
  auto r = run(convertLegacyScript());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(readFile(layout("database/filebrowser.db")), "db");
  EXPECT_EQ(readFile(layout("config/settings.json")), "{}");
  EXPECT_EQ(entries(layout("files")), kOriginal);
  EXPECT_TRUE(fs::exists(layout("layout-v1")));
  EXPECT_EQ(readFile(path("/legacy/database/filebrowser.db")), "db") << "the legacy volumes are only read";
}

TEST_F(VolumeScriptTest, SnapshotRestoresTheWholeTreeOnlyWhenComplete) {
  ASSERT_EQ(run(snapshotScript()).exitCode, 0);
  EXPECT_TRUE(fs::exists(path("/snapshot/complete")));
  EXPECT_EQ(entries(path("/snapshot/data")), kOriginal);
  // One entry is added, one changed and one removed, so the restore has to clear, overwrite and
  // recreate.
  writeFile(path("/vol/new-file"), "from the failed release");
  writeFile(path("/vol/.hidden"), "changed");
  fs::remove_all(path("/vol/site"));

  // Moving the marker aside imitates a snapshot that was interrupted. The restore still exits with
  // 0 but leaves the volume alone, because clearing it for a partial copy would lose data.
  fs::rename(path("/snapshot/complete"), path("/snapshot/held"));
  ASSERT_EQ(run(restoreSnapshotScript(false)).exitCode, 0);
  EXPECT_TRUE(fs::exists(path("/vol/new-file"))) << "an incomplete snapshot is not restored";

  fs::rename(path("/snapshot/held"), path("/snapshot/complete"));
  ASSERT_EQ(run(restoreSnapshotScript(false)).exitCode, 0);
  EXPECT_EQ(entries(path("/vol")), kOriginal);
  EXPECT_EQ(readFile(path("/vol/.hidden")), "h");
  EXPECT_EQ(readFile(path("/vol/site/app.js")), "js");
}

TEST_F(VolumeScriptTest, SubpathRestoreKeepsTheMountedDirectories) {
  ASSERT_EQ(run(arrangeLayoutScript()).exitCode, 0);
  writeFile(layout("database/db"), "v1");
  ASSERT_EQ(run(snapshotScript()).exitCode, 0);
  writeFile(layout("database/db"), "v2");
  writeFile(layout("files/extra"), "x");
  // The inode is the identity of a directory. A running subpath mount is bound to it, so deleting
  // and recreating "files" would leave the container looking at the old directory; the restore may
  // only replace what lies inside.
  struct stat before {};
  ASSERT_EQ(::stat(layout("files").c_str(), &before), 0);
  ASSERT_EQ(run(restoreSnapshotScript(true)).exitCode, 0);
  struct stat after {};
  ASSERT_EQ(::stat(layout("files").c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino) << "running mounts refer to the same directory";
  EXPECT_EQ(readFile(layout("database/db")), "v1");
  EXPECT_EQ(entries(layout("files")), kOriginal);

  // A snapshot without one of the layout directories cannot be restored into them. The script must
  // notice this before it empties the volume, which the surviving "extra" shows.
  fs::remove_all(path("/snapshot/data/.quorvelin-filebrowser/config"));
  writeFile(layout("files/extra"), "x");
  EXPECT_EQ(run(restoreSnapshotScript(true)).exitCode, 1);
  EXPECT_TRUE(fs::exists(layout("files/extra"))) << "checked before anything is cleared";
}

// An installation replaces the data and its rollback puts it back; in the file-browser layout
// both keep the layout's directories, which the application and its SSH sidecar have mounted.
TEST_F(VolumeScriptTest, InstallationAndRollbackKeepTheLayoutDirectories) {
  ASSERT_EQ(run(arrangeLayoutScript()).exitCode, 0);
  writeFile(layout("database/db"), "v1");
  writeFile(path("/candidate/.quorvelin-filebrowser/files/new.txt"), "new");
  writeFile(path("/candidate/.quorvelin-filebrowser/database/db"), "v2");
  writeFile(path("/candidate/.quorvelin-filebrowser/layout-v1"), "");
  fs::create_directories(path("/candidate/.quorvelin-filebrowser/config"));
  fs::create_directories(path("/undo"));
  // On failure the zeroed struct yields inode 0 and the message names the directory.
  auto inode = [&](std::string_view sub) {
    struct stat st {};
    EXPECT_EQ(::stat(layout(sub).c_str(), &st), 0) << sub;
    return st.st_ino;
  };
  const std::vector<ino_t> before{inode(""), inode("files"), inode("database"), inode("config")};

  auto r = run(journalAndReplaceScript());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The pending marker shows that an installation can still be rolled back; the rollback removes
  // it once the old data is in place.
  EXPECT_TRUE(fs::exists(path("/undo/pending")));
  EXPECT_EQ(entries(layout("files")), std::vector<std::string>{"new.txt"});
  EXPECT_EQ(readFile(layout("database/db")), "v2");
  EXPECT_EQ((std::vector<ino_t>{inode(""), inode("files"), inode("database"), inode("config")}), before);

  r = run(rollbackInstallScript());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_FALSE(fs::exists(path("/undo/pending")));
  EXPECT_EQ(entries(layout("files")), kOriginal);
  EXPECT_EQ(readFile(layout("database/db")), "v1");
  EXPECT_EQ((std::vector<ino_t>{inode(""), inode("files"), inode("database"), inode("config")}), before);
}

// Neither the volume nor the candidate has the layout here, so the top level itself is exchanged.
// The old entries, hidden ones and the link included, must come back from the journal.
TEST_F(VolumeScriptTest, InstallationReplacesAWholeTreeWithoutTheLayout) {
  writeFile(path("/candidate/.hidden"), "new");
  writeFile(path("/candidate/other/x"), "x");
  fs::create_directories(path("/undo"));
  auto r = run(journalAndReplaceScript());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(entries(path("/vol")), (std::vector<std::string>{".hidden", "other"}));
  EXPECT_EQ(readFile(path("/vol/.hidden")), "new");
  ASSERT_EQ(run(rollbackInstallScript()).exitCode, 0);
  EXPECT_EQ(entries(path("/vol")), kOriginal);
  EXPECT_EQ(readFile(path("/vol/.hidden")), "h");
  EXPECT_TRUE(fs::is_symlink(path("/vol/link")));
}

TEST_F(VolumeScriptTest, RecoversInterruptedTransactions) {
  const fs::path txn = path("/vol/.quorvelin-transaction");
  struct Case {
    const char* phase;  // nullptr: no phase file
    std::vector<std::string> expected;
    bool transactionLeft;
  };
  // In phase "new" the volume's present entries are dropped and only the saved ones return. In
  // phase "old" some entries had not been moved yet, so the saved ones are merged into those still
  // there. After "committed" the volume stays and the saved copy goes. Without a phase file
  // nothing is known, so nothing is touched.
  const Case cases[] = {
      {"new", {"index.html", "old-only"}, false},
      {"old", {"..odd", ".hidden", "index.html", "link", "old-only", "site"}, false},
      {"committed", {"..odd", ".hidden", "index.html", "link", "site"}, false},
      {nullptr, {"..odd", ".hidden", ".quorvelin-transaction", "index.html", "link", "site"}, true},
  };
  for (const auto& c : cases) {
    fs::remove_all(txn);
    writeFile(txn / "old/index.html", "original");
    writeFile(txn / "old/old-only", "o");
    if (c.phase) writeFile(txn / "phase", std::string(c.phase) + "\n");
    auto r = run(recoverTransactionScript());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(entries(path("/vol")), c.expected) << (c.phase ? c.phase : "no phase");
    EXPECT_EQ(fs::exists(txn), c.transactionLeft);
    // The volume's index.html says "hello" and the saved one "original", so the content shows
    // which of the two won.
    if (c.phase && std::string(c.phase) != "committed") {
      EXPECT_EQ(readFile(path("/vol/index.html")), "original") << c.phase;
    }
    // Reset the volume for the next case.
    fs::remove_all(path("/vol"));
    // Calling SetUp directly refills the volume inside the same sandbox; gtest itself calls it
    // only once for the whole test.
    SetUp();
  }
}

TEST(HelperBodyTest, HelpersAreSmallLabelledAndOffline) {
  // The true in the mount entry becomes ReadOnly in the JSON, while the data volume at /vol is
  // mounted without that key and so stays writable.
  json::object body = buildHelperBody({"qv-vol-p", {{"qv-vol-p-reconfigure", "/snapshot", true}}});
  EXPECT_EQ(body.at("Image"), "busybox:stable");
  // The sleep keeps the container alive for commands run in it and ends it after an hour if nobody
  // removes it.
  EXPECT_EQ(body.at("Cmd"), (json::array{"sleep", "3600"}));
  EXPECT_EQ(body.at("Labels"), json::parse(R"({"quorvelin.volume-helper":"1"})"));
  const json::object& host = body.at("HostConfig").as_object();
  EXPECT_EQ(host.at("NetworkMode"), "none");
  EXPECT_EQ(host.at("ReadonlyRootfs"), true);
  EXPECT_EQ(host.at("Memory"), 128 * 1024 * 1024);
  EXPECT_EQ(host.at("PidsLimit"), 32);
  EXPECT_EQ(host.at("Mounts"), json::parse(R"([{"Type":"volume","Source":"qv-vol-p","Target":"/vol"},
      {"Type":"volume","Source":"qv-vol-p-reconfigure","Target":"/snapshot","ReadOnly":true}])"));

  // Without a data volume, /vol is an ordinary directory of the container and only a path below it
  // is mounted, so the root file system has to be writable.
  json::object virtualRoot =
      buildHelperBody({std::nullopt, {{"legacy-srv", "/vol/.quorvelin-filebrowser/files", true}}});
  EXPECT_EQ(virtualRoot.at("HostConfig").at("ReadonlyRootfs"), false);
  EXPECT_EQ(virtualRoot.at("HostConfig").at("Mounts").as_array().size(), 1u);
}

TEST(HelperBodyTest, QuotaHelperKeepsOnlyTheCapabilitiesItNeeds) {
  // The base directory is split into two binds, projects and quota-ids, which are the /storage and
  // /quota-ids the quota scripts use. The script text is itself the entrypoint and runs with -e as
  // in the sandbox.
  json::object body = buildQuotaHelperBody("sha256:agent", "/srv/store", "echo hi", {"QV_ID=a"});
  EXPECT_EQ(body.at("Image"), "sha256:agent");
  EXPECT_EQ(body.at("Entrypoint"), (json::array{"sh", "-ec", "echo hi"}));
  EXPECT_EQ(body.at("Env"), json::array{"QV_ID=a"});
  const json::object& host = body.at("HostConfig").as_object();
  EXPECT_EQ(host.at("NetworkMode"), "none");
  EXPECT_EQ(host.at("CapDrop"), json::array{"ALL"});
  EXPECT_EQ(host.at("CapAdd"), (json::array{"SYS_ADMIN", "MKNOD", "DAC_OVERRIDE", "FOWNER"}));
  EXPECT_EQ(host.at("ReadonlyRootfs"), true);
  EXPECT_EQ(host.at("SecurityOpt"), json::array{"no-new-privileges"});
  EXPECT_EQ(host.at("Binds"),
            (json::array{"/srv/store/projects:/storage", "/srv/store/quota-ids:/quota-ids"}));
}

TEST(LegacyFileBrowserTest, RecognisesTheSeparateVolumeLayout) {
  // Labels and mounts are pasted in as raw JSON, while the image is placed between quotes and must
  // be plain text.
  auto inspect = [](const char* labels, const char* image, const char* mounts) {
    return json::parse(std::string(R"({"Config":{"Image":")") + image + R"(","Labels":)" + labels +
                       R"(},"Mounts":)" + mounts + "}")
        .as_object();
  };
  const char* legacyMounts = R"([{"Type":"volume","Name":"qv-vol-p","Destination":"/srv"},
      {"Type":"volume","Name":"0123abcd","Destination":"/database"},
      {"Type":"volume","Name":"4567ef01","Destination":"/config"}])";
  json::object legacy = inspect(R"({"quorvelin.preset":"filebrowser"})", "sha256:1", legacyMounts);
  EXPECT_TRUE(Storage::isLegacyFileBrowser(legacy));
  EXPECT_EQ(Storage::mountedVolume(legacy, "/database"), "0123abcd");
  EXPECT_EQ(Storage::mountedVolume(legacy, "/config"), "4567ef01");
  EXPECT_FALSE(Storage::mountedVolume(legacy, "/data"));
  // With no labels at all, the image name alone is enough to recognise the container.
  EXPECT_TRUE(Storage::isLegacyFileBrowser(inspect("{}", "filebrowser/filebrowser:v2.0", legacyMounts)));
  // The layout label overrides the preset, since a container carrying it already uses the
  // single-volume layout.
  EXPECT_FALSE(Storage::isLegacyFileBrowser(inspect(
      R"({"quorvelin.preset":"filebrowser","quorvelin.filebrowser-layout":"1"})", "sha256:1", legacyMounts)));
  EXPECT_FALSE(Storage::isLegacyFileBrowser(inspect("{}", "nginx:alpine", legacyMounts)));
  // The preset label is not enough by itself: without the separate volumes there is nothing to
  // convert.
  EXPECT_FALSE(
      Storage::isLegacyFileBrowser(inspect(R"({"quorvelin.preset":"filebrowser"})", "sha256:1", "[]")));
  json::object bind = inspect("{}", "x", R"([{"Type":"bind","Source":"/x","Destination":"/database"}])");
  EXPECT_FALSE(Storage::mountedVolume(bind, "/database")) << "only named volumes";
}

}  // namespace
}  // namespace qv::agent::storage
