// Data in and out of project volumes through the agent: volume import and export, backups and
// their restore, zip uploads, and the rollback of an interrupted installation.
#include "integration/agent/archive_files.hpp"
#include "integration/agent/docker_client_fixture.hpp"
#include "support/agent_process.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <boost/asio.hpp>

#include "qv/process.hpp"

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <thread>

namespace qv::test {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using agent::docker::testing::str;
using agent::docker::testing::sync;

// Each test owns a freshly started agent and one project under a random identifier, created
// stopped so that its files can be replaced at once. Tests act through the agent's HTTP routes and
// compare what the export route returns; docker_ reaches the engine beside the agent, to plant
// states or look at volumes. Teardown deletes the project through the agent, so a test that stops
// the agent has to start it again.
class FilesTest : public ::testing::Test {
 protected:
  // GTEST_FAIL returns from here with docker_ still null, and the framework then skips the test
  // body but still runs TearDown, which is why TearDown checks docker_.
  void SetUp() override {
    const char* socket = std::getenv("DOCKER_SOCKET");
    if (!socket || !*socket) GTEST_FAIL() << "test services are not running (scripts/test-services start)";
    docker_ = agent::docker::connectDocker(socket);
    // Container and volume names on the engine are built from this identifier, so the random part
    // keeps tests sharing one engine apart. It is at most 12 characters, which leaves room for the
    // padding in LongestProjectIdTakesUploads.
    id_ = "fl" + crypto::randomToken().substr(0, 10);
    agent_.start();
    auto created = agent_.postJson("/projects", projectBody(id_));
    ASSERT_EQ(created.status, 201u) << created.body;
  }
  // Takes the identifier so that a test can create a second project with the same settings. The
  // long sleep keeps the container running once started, which the tests for refusals of a running
  // project need. The volume is mounted at /data, the absolute path that uploads name.
  static json::object projectBody(const std::string& id) {
    return {{"id", id},
            {"image", "busybox:stable"},
            {"cpuLimit", 0.5},
            {"memLimitMb", 128},
            {"volumePath", "/data"},
            {"startStopped", true},
            {"command", json::array{"sleep", "100000"}}};
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << "agent output:\n" << agent_.log();
    if (docker_) agent_.del("/projects/" + id_);
  }

  std::string path(const std::string& rest) const { return "/projects/" + id_ + rest; }

  // Entry names must begin with "vol/", the root that volume archives carry. The reply is returned
  // unchecked because some tests expect a refusal.
  Reply importTar(const Files& files) const {
    return agent_.post(path("/volume/import"), archiveOf(files), "application/x-tar");
  }
  // The volume's files as the export route streams them.
  Files exported() const {
    // EXPECT rather than ASSERT, since a fatal assertion cannot return from a function that yields
    // a value.
    auto reply = agent_.get(path("/volume/export"));
    EXPECT_EQ(reply.status, 200u) << reply.body;
    return filesOf(reply.body);
  }
  // Backups are looked up on disk and not through the agent, so a file left behind by a failed
  // request shows too.
  fs::path backupFile(const std::string& backupId) const {
    return agent_.root() / "backups" / id_ / (backupId + ".tar.gz");
  }

  AgentProcess agent_;
  std::shared_ptr<agent::docker::Docker> docker_;
  std::string id_;
};

// Takes the volume through three states: the original, a replacement that shares no file with it,
// and the original again. The restore therefore has to bring back deleted files and also remove
// the newer one.
TEST_F(FilesTest, BackupRestoresTheVolumeAfterChanges) {
  Files original{{"vol/a.txt", "one\n"}, {"vol/sub/b.txt", "two\n"}};
  auto imported = importTar(original);
  ASSERT_EQ(imported.status, 200u) << imported.body;
  EXPECT_EQ(exported(), original);

  auto backup = agent_.postJson(path("/backups"), json::object{{"backupId", "b-1"}});
  ASSERT_EQ(backup.status, 200u) << backup.body;
  ASSERT_TRUE(fs::exists(backupFile("b-1")));
  // The reported size is that of the compressed file on disk, not the sum of the files in it.
  EXPECT_EQ(backup.json().at("sizeBytes").to_number<std::uint64_t>(), fs::file_size(backupFile("b-1")));
  std::string gz;
  {
    std::ifstream in(backupFile("b-1"), std::ios::binary);
    gz.assign(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_EQ(filesOf(gz), original);
  // An id in use is refused whether the new backup would fail or succeed; the first file stays.
  for (const json::value& maxBytes : {json::value(10), json::value(nullptr)}) {
    // A gzip file is never as small as 10 bytes, so that limit would fail any new backup with 400.
    // Getting 409 shows that the identifier is checked first.
    auto again = agent_.postJson(path("/backups"), json::object{{"backupId", "b-1"}, {"maxBytes", maxBytes}});
    EXPECT_EQ(again.status, 409u) << again.body;
    EXPECT_EQ(again.error(), "A backup with this id already exists.");
    std::ifstream in(backupFile("b-1"), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), gz);
  }

  // An import replaces the volume's contents instead of merging: a.txt and sub/b.txt are gone
  // after it.
  ASSERT_EQ(importTar({{"vol/c.txt", "changed\n"}}).status, 200u);
  EXPECT_EQ(exported(), (Files{{"vol/c.txt", "changed\n"}}));

  auto restored = agent_.post(path("/backups/b-1/restore"), "");
  ASSERT_EQ(restored.status, 200u) << restored.body;
  EXPECT_EQ(exported(), original);

  // Deleting is repeatable: the second call finds no file and still answers 200. Restoring a
  // backup that is gone answers 404 and leaves the volume as it was.
  EXPECT_EQ(agent_.del(path("/backups/b-1")).status, 200u);
  EXPECT_FALSE(fs::exists(backupFile("b-1")));
  EXPECT_EQ(agent_.del(path("/backups/b-1")).status, 200u);
  EXPECT_EQ(agent_.post(path("/backups/b-1/restore"), "").status, 404u);
  EXPECT_EQ(exported(), original);
}

TEST_F(FilesTest, RefusedBackupsLeaveNoFile) {
  // Pseudo-random bytes barely compress, so the archive stays near 256 KiB and far above the
  // 1000-byte limit below. A run of equal bytes would shrink to a few hundred bytes and fit.
  ASSERT_EQ(importTar({{"vol/big.bin", agent::docker::testing::pseudoRandom(256 * 1024)}}).status, 200u);
  struct Case {
    json::value maxBytes;
    const char* error;
  };
  // 1000 is a usable limit that the data overruns. Zero and a value that is not a number both
  // count as no room at all, so a malformed limit refuses the backup instead of lifting the bound
  // as null does.
  const Case cases[] = {{json::value(1000), "Backup exceeds remaining storage"},
                        {json::value(0), "Backup storage is full"},
                        {json::value("lots"), "Backup storage is full"}};
  for (const auto& c : cases) {
    json::object body{{"backupId", "over"}, {"maxBytes", c.maxBytes}};
    auto reply = agent_.postJson(path("/backups"), body);
    EXPECT_EQ(reply.status, 400u) << json::serialize(c.maxBytes);
    EXPECT_EQ(reply.error(), c.error);
    // The cases share the identifier "over", so a partial file left by one would also turn the
    // next reply from 400 into 409.
    EXPECT_FALSE(fs::exists(backupFile("over")));
  }
  EXPECT_EQ(agent_.postJson(path("/backups"), json::object{}).error(), "missing backupId");
  // The identifier becomes part of a file name: "../x" would otherwise lead to backups/x.tar.gz,
  // outside the project's own folder.
  EXPECT_EQ(agent_.postJson(path("/backups"), json::object{{"backupId", "../x"}}).error(), "invalid id");

  // A running program could change files while they are read, so a backup of a started project is
  // refused before any file appears.
  ASSERT_EQ(agent_.post(path("/start"), "").status, 200u);
  auto running = agent_.postJson(path("/backups"), json::object{{"backupId", "live"}});
  EXPECT_EQ(running.error(), "Stop the project before taking a consistent backup.");
  EXPECT_FALSE(fs::exists(backupFile("live")));
}

TEST_F(FilesTest, RefusedArchivesLeaveTheVolumeAlone) {
  Files original{{"vol/keep.txt", "kept\n"}};
  ASSERT_EQ(importTar(original).status, 200u);
  struct Case {
    Files archive;
    const char* error;
  };
  // One archive lacks the "vol/" root, one has the root but climbs out with "..", and one is a
  // plain path under a name reserved for the agent's own bookkeeping.
  const Case cases[] = {{{{"keep.txt", "no root\n"}}, "Invalid backup root"},
                        {{{"vol/../x", "escape\n"}}, "Unsafe archive path"},
                        {{{"vol/.quorvelin-transaction/phase", "new\n"}}, "Unsafe archive path"}};
  // The volume is compared after each case. An accepted import would have removed keep.txt, so its
  // survival shows that the refusal cost no data.
  for (const auto& c : cases) {
    auto reply = importTar(c.archive);
    EXPECT_EQ(reply.status, 400u) << c.error;
    EXPECT_EQ(reply.error(), c.error);
    EXPECT_EQ(exported(), original) << c.error;
  }
}

constexpr const char* kInvalidZip = "Invalid archive or too many entries (10,000 maximum).";

// Runs uploads in sequence on one volume: a merge, a wipe, two refusals on the stopped project and
// two on the running one. Each step starts from the files the previous one left, so their order
// matters.
TEST_F(FilesTest, ZipUploadsMergeOrWipeAndNeedAStoppedProject) {
  ASSERT_EQ(importTar({{"vol/old.txt", "old\n"}}).status, 200u);
  // The only top-level entry is the folder "site", which the upload drops: site/index.html arrives
  // as index.html directly in the target.
  std::string zip = archiveOf({{"site/index.html", "<h1>hi</h1>\n"}}, true);
  auto merged = agent_.post(path("/files?path=/data"), zip, "application/zip");
  ASSERT_EQ(merged.status, 200u) << merged.body;
  // Counts the files in the upload, not those in the volume, which holds two after the merge.
  EXPECT_EQ(merged.json().at("files").as_int64(), 1);
  EXPECT_EQ(exported(), (Files{{"vol/old.txt", "old\n"}, {"vol/index.html", "<h1>hi</h1>\n"}}));

  auto wiped = agent_.post(path("/import?wipe=1"), zip, "application/zip");
  ASSERT_EQ(wiped.status, 200u) << wiped.body;
  EXPECT_EQ(exported(), (Files{{"vol/index.html", "<h1>hi</h1>\n"}}));

  // The target has to be absolute; "data" without its leading slash is refused although /data is
  // the mount.
  EXPECT_EQ(agent_.post(path("/files?path=data"), zip, "application/zip").error(), "invalid path");
  // The helper and journal made ready while a refused zip arrived are gone, and the files were
  // not rewritten from the journal.
  const fs::path kept =
      fs::path(str(sync(docker_->inspectVolume("qv-vol-" + id_)).at("Mountpoint"))) / "index.html";
  // Reads the file's inode on the host, with 0 standing for a missing file. Copying the file back
  // from the journal would create a new file with the same text, which a comparison of contents
  // could not tell from an untouched one.
  const auto inode = [&] {
    struct stat st {};
    return ::stat(kept.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  const auto before = inode();
  // If the file were missing both times, 0 would equal 0 and the comparison below would prove
  // nothing.
  ASSERT_NE(before, 0u);
  EXPECT_EQ(agent_.post(path("/files"), "broken", "application/zip").error(), kInvalidZip);
  EXPECT_TRUE(sync(docker_->listVolumes({"quorvelin.undo=" + id_})).empty());
  EXPECT_EQ(inode(), before);

  ASSERT_EQ(agent_.post(path("/start"), "").status, 200u);
  // A valid zip, so that the running project is the one reason left for the refusal.
  std::string other = archiveOf({{"new.txt", "new\n"}}, true);
  auto refused = agent_.post(path("/import?wipe=1"), other, "application/zip");
  EXPECT_EQ(refused.error(), "Stop the project before replacing its files.");
  // A faulty zip is named before the running project.
  EXPECT_EQ(agent_.post(path("/import?wipe=1"), "broken", "application/zip").error(), kInvalidZip);
  ASSERT_EQ(agent_.post(path("/stop"), "").status, 200u);
  // Neither request wiped anything, although both asked for wipe=1.
  EXPECT_EQ(exported(), (Files{{"vol/index.html", "<h1>hi</h1>\n"}}));
}

// An upload works through names derived from the project's ("<id>-stage-<16 hex>", "<id>-undo"):
// the longest identifier takes one, and one character more is refused at creation.
TEST_F(FilesTest, LongestProjectIdTakesUploads) {
  // Pads to exactly 127 characters: a 12-character id_ gets 115 times "L", and one more "L" makes
  // 128. Beginning with id_ keeps the name unique on the engine.
  const std::string longest = id_ + std::string(127 - id_.size(), 'L');
  auto tooLong = agent_.postJson("/projects", projectBody(longest + "L"));
  EXPECT_EQ(tooLong.status, 400u);
  EXPECT_EQ(tooLong.error(), "invalid body: id must be 1-127 ASCII letters, digits or \"-\"");
  // The upload route checks the identifier itself and before the body, since the empty body is no
  // zip and yet the reply names the project ID.
  EXPECT_EQ(agent_.post("/projects/" + longest + "L/files?path=/data", "", "application/zip").error(),
            "Invalid project ID");

  auto created = agent_.postJson("/projects", projectBody(longest));
  ASSERT_EQ(created.status, 201u) << created.body;
  std::string zip = archiveOf({{"a.txt", "a\n"}}, true);
  auto uploaded = agent_.post("/projects/" + longest + "/files?path=/data", zip, "application/zip");
  EXPECT_EQ(uploaded.status, 200u) << uploaded.body;
  auto exported = agent_.get("/projects/" + longest + "/volume/export");
  EXPECT_EQ(filesOf(exported.body), (Files{{"vol/a.txt", "a\n"}}));
  // TearDown knows only id_, so this second project is deleted here.
  EXPECT_EQ(agent_.del("/projects/" + longest).status, 200u);
}

// Makes, reads, renames, downloads and deletes single files while the project stays stopped
// throughout: these routes need no running container.
TEST_F(FilesTest, FileBrowserRoundTrip) {
  // A relative path, one with a leading slash and one with an encoded backslash (%5C) are all
  // accepted. The volume starts empty, so the first step also has to create the parent folder
  // docs.
  for (const char* step : {"/files/mkdir?path=docs/old", "/files/create?path=/docs/notes.txt",
                           "/files/create?path=docs%5Cnotes.txt"}) {
    auto reply = agent_.post(path(step), "");
    EXPECT_EQ(reply.status, 200u) << step << ": " << reply.body;
  }
  auto written =
      agent_.post(path("/files/content?path=docs/notes.txt"), "hello\n", "application/octet-stream");
  ASSERT_EQ(written.status, 200u) << written.body;
  // The length is given because a string built from the literal alone would end at the zero byte
  // and hold just "a". That zero byte is what makes the file binary.
  ASSERT_EQ(
      agent_
          .post(path("/files/content?path=docs/bin.dat"), std::string("a\0b", 3), "application/octet-stream")
          .status,
      200u);

  auto listed = agent_.get(path("/files/list?path=./docs/"));
  ASSERT_EQ(listed.status, 200u) << listed.body;
  // Folders come before files and files are sorted by name: "old" leads although "bin.dat" sorts
  // before it. The requested "./docs/" comes back normalized as "docs".
  EXPECT_EQ(json::serialize(listed.json()),
            R"({"path":"docs","entries":[{"name":"old","type":"dir","size":0},)"
            R"({"name":"bin.dat","type":"file","size":3},{"name":"notes.txt","type":"file","size":6}]})");

  auto text = agent_.get(path("/files/content?path=docs/notes.txt")).json();
  EXPECT_EQ(json::serialize(text), R"({"content":"hello\n","binary":false,"size":6})");
  // Binary content is left out, but the size is still the true one, so an empty content field does
  // not mean an empty file.
  auto binary = agent_.get(path("/files/content?path=docs/bin.dat")).json();
  EXPECT_EQ(json::serialize(binary), R"({"content":"","binary":true,"size":3})");
  // Only UTF-8 can travel in the JSON reply; other text is shown as binary.
  const std::pair<std::string, const char*> texts[] = {
      {"caf\xe9\n", R"({"content":"","binary":true,"size":5})"},
      {"caf\xc3\xa9\n", "{\"content\":\"caf\xc3\xa9\\n\",\"binary\":false,\"size\":6}"},
      {"cut \xe2\x82", R"({"content":"","binary":true,"size":6})"},
  };
  // Each round overwrites the same file. A lone E9 byte is not valid UTF-8 (5 bytes, binary); C3
  // A9 is one complete character (6 bytes, text); E2 82 is the start of a three-byte character cut
  // off by the end of the file (6 bytes, binary).
  for (const auto& [bytes, expected] : texts) {
    auto put = agent_.post(path("/files/content?path=docs/t.txt"), bytes, "application/octet-stream");
    ASSERT_EQ(put.status, 200u) << put.body;
    auto read = agent_.get(path("/files/content?path=docs/t.txt"));
    ASSERT_EQ(read.status, 200u) << read.body;
    EXPECT_EQ(json::serialize(read.json()), expected);
  }

  // The folder "moved" does not exist yet; the rename creates it.
  ASSERT_EQ(agent_.post(path("/files/rename?path=docs/notes.txt&to=moved/n.txt"), "").status, 200u);
  auto download = agent_.get(path("/files/download?path=moved"));
  ASSERT_EQ(download.status, 200u) << download.body;
  // A folder is downloaded as a tar named after it, and its entries keep the folder's name as
  // their root.
  EXPECT_EQ(std::string(download.raw.header("Content-Disposition")), "attachment; filename=\"moved.tar\"");
  EXPECT_EQ(filesOf(download.body), (Files{{"moved/n.txt", "hello\n"}}));

  ASSERT_EQ(agent_.post(path("/files/delete?path=docs"), "").status, 200u);
  // Listing a folder that no longer exists gives an empty list, unlike reading or downloading a
  // missing path, which are errors further down.
  EXPECT_EQ(agent_.get(path("/files/list?path=docs")).json().at("entries").as_array().size(), 0u);

  struct Refusal {
    const char* target;
    unsigned status;
    const char* error;
  };
  // "/" and "." both mean the volume's root, which can be neither deleted nor created. A rename
  // names whichever side is missing. The reserved folder name is refused like a path that climbs
  // out, since the File Browser layout keeps its data under it.
  const Refusal refusals[] = {
      {"/files/delete?path=/", 400, "refusing to delete the volume root"},
      {"/files/mkdir?path=.", 400, "a folder name is required"},
      {"/files/create", 400, "a file name is required"},
      {"/files/rename?path=moved", 400, "a new name is required"},
      {"/files/rename?to=x", 400, "nothing to rename"},
      {"/files/mkdir?path=../etc", 400, "invalid path"},
      {"/files/mkdir?path=.quorvelin-filebrowser", 400, "invalid path"},
  };
  for (const auto& r : refusals) {
    auto reply = agent_.post(path(r.target), "");
    EXPECT_EQ(reply.status, r.status) << r.target;
    EXPECT_EQ(reply.error(), r.error) << r.target;
  }
  EXPECT_EQ(agent_.get(path("/files/content?path=missing.txt")).error(), "file not found");
  EXPECT_EQ(agent_.get(path("/files/download?path=missing")).error(), "path not found");
  // The root is an absolute path such as /data. Without the slash it is refused before the file is
  // looked for.
  EXPECT_EQ(agent_.get(path("/files/content?path=a&root=data")).error(), "invalid root");
}

// A local repository stands in for GitHub: the agent's git configuration rewrites the URL, so
// the product keeps its GitHub-only rule.
class LocalRepo {
 public:
  LocalRepo(const fs::path& agentRoot, const std::string& name) : dir_(agentRoot / "repos" / name) {
    fs::create_directories(dir_);
    std::ofstream(agentRoot / "gitconfig")
        << "[url \"file://" << (agentRoot / "repos").string() << "/\"]\n\tinsteadOf = https://github.com/\n";
    // The branch is named because git's default depends on the machine's configuration, while the
    // tests deploy "main".
    git({"init", "-q", "-b", "main"});
  }
  void write(const std::string& rel, const std::string& content) {
    fs::create_directories((dir_ / rel).parent_path());
    std::ofstream(dir_ / rel, std::ios::binary) << content;
  }
  void remove(const std::string& rel) { fs::remove(dir_ / rel); }
  // "-A" also stages deletions, so a file taken away with remove() is missing from the next
  // commit. The author is passed on the command line because the machine may have none configured,
  // and git would then refuse to commit. With nothing changed the commit fails, and the test with
  // it.
  void commit() {
    git({"add", "-A"});
    git({"-c", "user.name=test", "-c", "user.email=test@localhost", "commit", "-q", "-m", "change"});
  }

 private:
  // "-C" runs each command inside the repository. A failed assertion returns only from this
  // helper; the calling test is marked failed but goes on.
  void git(std::vector<std::string> args) {
    args.insert(args.begin(), {"-C", dir_.string()});
    auto result = process::run({.program = "git", .args = args});
    ASSERT_EQ(result.exitCode, 0) << result.err;
  }
  fs::path dir_;
};

// The first deployment writes a.txt and web/index.html, then a user file appears, then the second
// deployment brings only web/index.html. Files that an earlier deployment wrote and the new one
// lacks must go, and everything else must stay.
TEST_F(FilesTest, GitRedeploymentRemovesOnlyWhatItWrote) {
  LocalRepo repo(agent_.root(), "owner/site.git");
  repo.write("a.txt", "a\n");
  repo.write("web/index.html", "<p>v1</p>\n");
  repo.commit();
  const json::object deploy{{"repoUrl", "https://github.com/owner/site.git"}, {"branch", "main"}};
  auto first = agent_.postJson(path("/git-deploy"), deploy);
  ASSERT_EQ(first.status, 200u) << first.body;
  EXPECT_EQ(first.json().at("files").as_int64(), 2);
  ASSERT_EQ(agent_.post(path("/files/mkdir?path=uploads"), "").status, 200u);
  auto photo = agent_.post(path("/files/content?path=uploads/photo.png"), "png", "application/octet-stream");
  ASSERT_EQ(photo.status, 200u) << photo.body;

  // The redeployment stops the running project, replaces the files and starts it again.
  ASSERT_EQ(agent_.post(path("/start"), "").status, 200u);
  repo.remove("a.txt");
  repo.write("web/index.html", "<p>v2</p>\n");
  repo.commit();
  auto second = agent_.postJson(path("/git-deploy"), deploy);
  ASSERT_EQ(second.status, 200u) << second.body;
  // The count covers the repository's files and not the list that the agent stores beside them.
  EXPECT_EQ(second.json().at("files").as_int64(), 1);
  EXPECT_TRUE(agent_.get(path("/state")).json().at("running").as_bool());
  ASSERT_EQ(agent_.post(path("/stop"), "").status, 200u);
  // The stored list is how a deployment knows its own files: a.txt was on the first list and is
  // not in the new commit, so it is removed, while uploads/photo.png was on neither and stays.
  EXPECT_EQ(exported(), (Files{{"vol/web/index.html", "<p>v2</p>\n"},
                               {"vol/uploads/photo.png", "png"},
                               {"vol/.quorvelin-source.json", R"(["web/index.html"])"}}));

  // A repository that brought its own list could claim uploads/photo.png, and the next deployment
  // would delete the user's file as one it had written. Such a repository is refused; the last
  // case below relies on this commit.
  repo.write(".quorvelin-source.json", "[\"uploads/photo.png\"]");
  repo.commit();
  struct Case {
    std::string url, branch, error;
  };
  const Case cases[] = {
      {"https://gitlab.com/owner/site", "main",
       "Only GitHub repositories are supported: use https://github.com/<owner>/<repository>."},
      {"https://github.com/owner/site.git", "bad branch", "Invalid branch name."},
      {"https://github.com/owner/missing", "main", "git clone failed — check the repo URL and branch. "},
      {"https://github.com/owner/site.git", "gone", "git clone failed — check the repo URL and branch. "},
      {"https://github.com/owner/site.git", "main", "Repository contains reserved Quorvelin control files."},
  };
  for (const auto& c : cases) {
    auto reply = agent_.postJson(path("/git-deploy"), json::object{{"repoUrl", c.url}, {"branch", c.branch}});
    EXPECT_EQ(reply.status, 400u) << c.url << " " << c.branch;
    // Only the beginning is compared, because the clone errors may carry further text after the
    // fixed sentence.
    EXPECT_TRUE(reply.error().starts_with(c.error)) << reply.error();
  }
  // Still the page, the photo and the list: none of the refused deployments changed the volume.
  EXPECT_EQ(exported().size(), 3u);
}

// No archive entry may pass through a link: neither one the archive made ("a/b -> .." then
// "a/b/c -> .." once left "c -> .." at the root) nor one already in the volume, which merged
// zip uploads and Git deployments would otherwise write through.
TEST_F(FilesTest, ArchivesCannotPassThroughLinks) {
  using qv::testing::Item;
  // Judged by name alone both targets stay inside: a/b points to the root and a/b/c to a. Written
  // through the first link, however, c lands in the root and its ".." leaves the volume. The link
  // therefore has to come before the entry beneath it.
  const std::vector<Item> chain{{.name = "vol/a/", .type = AE_IFDIR, .mode = 0755},
                                {.name = "vol/a/b", .type = AE_IFLNK, .link = ".."},
                                {.name = "vol/a/b/c", .type = AE_IFLNK, .link = ".."}};
  auto refused = agent_.post(path("/volume/import"), qv::testing::makeArchive(chain), "application/x-tar");
  EXPECT_EQ(refused.status, 400u);
  EXPECT_EQ(refused.error(), "Unsafe archive link");

  // A link that stays inside the volume is accepted from outside.
  const std::vector<Item> site{{.name = "vol/site/real/keep.txt", .data = "kept\n"},
                               {.name = "vol/site/l", .type = AE_IFLNK, .link = "real"}};
  auto imported = agent_.post(path("/volume/import"), qv::testing::makeArchive(site), "application/x-tar");
  ASSERT_EQ(imported.status, 200u) << imported.body;
  // The comparison sees regular files only, so the link "l" does not appear here although it is in
  // the volume.
  const Files original{{"vol/site/real/keep.txt", "kept\n"}};
  ASSERT_EQ(exported(), original);

  // top.txt is there on purpose: with "site" as the only top-level entry the folder would be
  // dropped, the file would arrive as l/x.txt, and it would never meet the link at site/l.
  std::string zip = archiveOf({{"site/l/x.txt", "x\n"}, {"top.txt", "t\n"}}, true);
  auto zipped = agent_.post(path("/files?path=/data"), zip, "application/zip");
  EXPECT_EQ(zipped.status, 400u);
  EXPECT_EQ(zipped.error(), "Unsafe archive link");

  LocalRepo repo(agent_.root(), "owner/through.git");
  // In the repository site/l is an ordinary folder; only in the volume is it a link, so the
  // conflict shows up only when the two are brought together.
  repo.write("site/l/y.txt", "y\n");
  repo.commit();
  auto deployed = agent_.postJson(
      path("/git-deploy"), json::object{{"repoUrl", "https://github.com/owner/through"}, {"branch", "main"}});
  EXPECT_EQ(deployed.status, 400u);
  EXPECT_EQ(deployed.error(), "Unsafe archive link");
  // top.txt is missing as well: a refused archive leaves none of its entries behind, not even
  // harmless ones.
  EXPECT_EQ(exported(), original);
}

// A link out of the volume, as `ln -s / root` in a console makes it: the backup holding it
// restores, the links come back as links, uploads beside them work, and nothing is ever
// written through them.
TEST_F(FilesTest, EscapingLinksMadeInTheVolumeSurviveBackupRestoreAndUploads) {
  using qv::testing::Item;
  // Put into the container through the engine, because the agent's own import refuses such a link.
  // The names have no "vol/" root since they are unpacked directly in /data.
  const std::vector<Item> made{{.name = "index.html", .data = "home\n"},
                               {.name = "root", .type = AE_IFLNK, .link = "/"}};
  agent::docker::testing::StringSource console(qv::testing::makeArchive(made), 512);
  sync(docker_->putArchive("qv-" + id_, "/data", console));
  // Uses the listing because the comparison of exported files does not show links. The parsed
  // reply is kept in a variable so that the array being walked outlives the loop's first
  // expression.
  const auto names = [this] {
    std::set<std::string> out;
    const auto listed = agent_.get(path("/files/list?root=%2Fdata&path="));
    EXPECT_EQ(listed.status, 200u) << listed.body;
    const json::value listing = listed.json();
    for (const auto& entry : listing.at("entries").as_array()) out.insert(str(entry.at("name")));
    return out;
  };
  const std::set<std::string> all{"index.html", "root"};
  ASSERT_EQ(names(), all);

  auto backup = agent_.postJson(path("/backups"), json::object{{"backupId", "b-links"}});
  ASSERT_EQ(backup.status, 200u) << backup.body;
  // The import clears the links away, so finding them afterwards proves that the restore made
  // them.
  ASSERT_EQ(importTar({{"vol/other.txt", "changed\n"}}).status, 200u);
  auto restored = agent_.post(path("/backups/b-links/restore"), "");
  ASSERT_EQ(restored.status, 200u) << restored.body;
  EXPECT_EQ(names(), all);
  // Restored as links, with their targets as they were.
  std::unique_ptr<ByteSource> root = sync(docker_->getArchive("qv-" + id_, "/data/root"));
  std::string tar;
  for (;;) {
    auto piece = sync(root->read());
    if (!piece) break;
    tar += *piece;
  }
  // A tar entry starts with a 512-byte header, in which byte 156 is the type and the link's target
  // begins at 157. The size is checked first so that these reads stay in range; the target ends at
  // its first zero byte.
  ASSERT_GE(tar.size(), 512u);
  EXPECT_EQ(tar[156], '2');                        // a symbolic link
  EXPECT_EQ(std::string(tar.c_str() + 157), "/");  // to "/"

  // A merge beside the links works; an upload through one of them is refused.
  auto beside =
      agent_.post(path("/files?path=/data"), archiveOf({{"new.txt", "n\n"}}, true), "application/zip");
  EXPECT_EQ(beside.status, 200u) << beside.body;
  EXPECT_TRUE(names().contains("new.txt"));
  // As above, top.txt keeps the folder "root" from being dropped as the only top-level entry, so
  // the path really runs into the link.
  auto through =
      agent_.post(path("/files?path=/data"), archiveOf({{"root/tmp/x.txt", "x\n"}, {"top.txt", "t\n"}}, true),
                  "application/zip");
  EXPECT_EQ(through.status, 400u);
  EXPECT_EQ(through.error(), "Unsafe archive link");
  // An archive from outside still may not bring such a link.
  const std::vector<Item> foreign{{.name = "vol/escape", .type = AE_IFLNK, .link = "/"}};
  // The same link that the restore just accepted from the project's own backup is refused in an
  // import.
  auto imported = agent_.post(path("/volume/import"), qv::testing::makeArchive(foreign), "application/x-tar");
  EXPECT_EQ(imported.status, 400u);
  EXPECT_EQ(imported.error(), "Unsafe archive link");

  // A relative link that climbs out of the volume cannot be written back by the engine: the
  // backup is refused, naming it, and leaves no file.
  const auto made2 = process::run(
      {.program = "docker",
       .args = {"-H", "unix://" + std::string(std::getenv("DOCKER_SOCKET")), "run", "--rm", "--network",
                "none", "-v", "qv-vol-" + id_ + ":/v", "busybox:stable", "ln", "-s", "../../..", "/v/up"}});
  // A throwaway container makes the link directly in the volume. If that failed, the backup below
  // would have nothing to refuse.
  ASSERT_EQ(made2.exitCode, 0) << made2.err;
  auto refused = agent_.postJson(path("/backups"), json::object{{"backupId", "b-up"}});
  EXPECT_EQ(refused.status, 400u) << refused.body;
  EXPECT_EQ(refused.error(),
            "The link \"up\" points outside the project's files. Remove or change it, then try again.");
  EXPECT_FALSE(fs::exists(backupFile("b-up")));
}

// git sees only what a program needs: not the agent's credential nor its configuration. A
// checkout hook from the clone's template records git's environment.
TEST_F(FilesTest, GitRunsWithoutTheAgentsEnvironment) {
  LocalRepo repo(agent_.root(), "owner/env.git");
  repo.write("a.txt", "a\n");
  repo.commit();
  const fs::path hooks = agent_.root() / "template" / "hooks";
  const fs::path record = agent_.root() / "clone-env.txt";
  fs::create_directories(hooks);
  // The template folder is copied into each new clone, so this hook runs when the clone checks out
  // its files and writes down the environment it inherited from git.
  std::ofstream(hooks / "post-checkout") << "#!/bin/sh\nenv > '" << record.string() << "'\n";
  // Git ignores a hook that is not executable.
  fs::permissions(hooks / "post-checkout", fs::perms::owner_all);
  // Appended, because the same file already holds the URL rewrite. Overwriting it would send the
  // clone to the real GitHub.
  std::ofstream(agent_.root() / "gitconfig", std::ios::app)
      << "[init]\n\ttemplateDir = " << (agent_.root() / "template").string() << "\n";

  auto reply = agent_.postJson(path("/git-deploy"),
                               json::object{{"repoUrl", "https://github.com/owner/env"}, {"branch", "main"}});
  ASSERT_EQ(reply.status, 200u) << reply.body;
  std::ifstream in(record);
  std::map<std::string, std::string> env;
  // Splits at the first "=", so values may contain more of them. Lines without one are skipped.
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
  }
  // If the hook never ran, the map would be empty and each check for an absent variable would pass
  // without proving anything.
  ASSERT_TRUE(env.contains("PATH")) << "the hook did not run";
  // This variable has to reach git, since the URL rewrite and the template come from the
  // configuration it names.
  EXPECT_TRUE(env.contains("GIT_CONFIG_GLOBAL"));
  for (const char* name :
       {"AGENT_TOKEN", "AGENT_PORT", "BACKUPS_DIR", "AGENT_STATE_DIR", "WORKLOAD_STORAGE_ROOT"})
    EXPECT_FALSE(env.contains(name)) << name;
  // The token is searched for in the values too, so it is found even under a name that is not on
  // the list.
  for (const auto& [name, value] : env) EXPECT_EQ(value.find(agent_.token()), std::string::npos) << name;
}

// A journal left with `pending` (the agent died while replacing the data) is rolled back when
// the agent starts again.
TEST_F(FilesTest, InterruptedInstallationIsRolledBackAtStart) {
  // Builds by hand what a crash in mid-replacement leaves behind, while no agent is running to
  // interfere, and then starts the agent on it.
  Files original{{"vol/a.txt", "original\n"}};
  ASSERT_EQ(importTar(original).status, 200u);
  agent_.stop(9);

  const std::string undo = "qv-vol-" + id_ + "-undo";
  // The checks look for the undo volume by this label, which carries the project's identifier.
  json::object volume{{"Name", undo}, {"Labels", json::object{{"quorvelin.undo", id_}}}};
  sync(docker_->createVolume(volume));
  auto mount = [](const std::string& source, const char* target) {
    return json::object{{"Type", "volume"}, {"Source", source}, {"Target", target}};
  };
  // This container is never run. It only gives the engine a place with both volumes mounted,
  // through which archives can be put into them.
  json::object body{
      {"Image", "busybox:stable"},
      {"Cmd", json::array{"true"}},
      {"HostConfig",
       json::object{{"Mounts", json::array{mount("qv-vol-" + id_, "/vol"), mount(undo, "/undo")}}}}};
  const std::string writer = sync(docker_->createContainer("", body));
  // The journal holds a copy of the old files under original/ and an empty marker named "pending".
  agent::docker::testing::StringSource journal(archiveOf({{"original/a.txt", "original\n"}, {"pending", ""}}),
                                               4096);
  sync(docker_->putArchive(writer, "/undo", journal));
  // One file is overwritten and one is new, so the rollback has to restore a.txt and also remove
  // junk.txt.
  agent::docker::testing::StringSource half(archiveOf({{"a.txt", "half\n"}, {"junk.txt", "new\n"}}), 4096);
  sync(docker_->putArchive(writer, "/vol", half));
  // The engine does not remove a volume that a container still uses, so the agent could not clear
  // the journal while this one existed.
  sync(docker_->remove(writer));

  agent_.start();
  EXPECT_EQ(exported(), original);
  auto volumes = sync(docker_->listVolumes({"quorvelin.undo=" + id_}));
  EXPECT_TRUE(volumes.empty());
}

// A journal that asks to start the project again outlived the project's container: the agent
// still starts, and the journal is gone.
TEST_F(FilesTest, JournalOfAProjectWithoutContainerDoesNotStopTheAgent) {
  // The journal is planted under a second identifier that never had a container; the fixture's own
  // project stays whole for TearDown.
  agent_.stop(9);
  const std::string id = id_ + "-gone";
  for (const std::string& name : {"qv-vol-" + id, "qv-vol-" + id + "-undo"}) {
    json::object volume{{"Name", name}};
    if (name.ends_with("-undo")) volume["Labels"] = json::object{{"quorvelin.undo", id}};
    sync(docker_->createVolume(volume));
  }
  json::object body{{"Image", "busybox:stable"},
                    {"Cmd", json::array{"true"}},
                    {"HostConfig", json::object{{"Binds", json::array{"qv-vol-" + id + "-undo:/undo"}}}}};
  const std::string writer = sync(docker_->createContainer("", body));
  // The journal holds "resume" and no "pending": there is no data to roll back, only a project to
  // start, and that project does not exist.
  agent::docker::testing::StringSource journal(archiveOf({{"resume", ""}}), 4096);
  sync(docker_->putArchive(writer, "/undo", journal));
  sync(docker_->remove(writer));

  agent_.start();
  EXPECT_EQ(agent_.get("/health").status, 200u);
  EXPECT_TRUE(sync(docker_->listVolumes({"quorvelin.undo=" + id})).empty());
  // The data volume of the second identifier is outside TearDown's reach, so it is removed here.
  sync(docker_->removeVolume("qv-vol-" + id, true));
}

// The agent is killed the moment the journal says the data may be half replaced; its helper
// may even finish copying. After a restart only the original data is there.
TEST_F(FilesTest, AgentKilledAfterPendingRestoresTheOriginalData) {
  // The sizes, 8 MiB of old data and 48 MiB of new, make the copying last long enough for the
  // marker to be seen before the work is done.
  Files original{{"vol/a.txt", "original\n"}, {"vol/big.bin", agent::docker::testing::pseudoRandom(8 << 20)}};
  ASSERT_EQ(importTar(original).status, 200u);
  // The engine keeps every local volume under one folder.
  const fs::path volume = str(sync(docker_->inspectVolume("qv-vol-" + id_)).at("Mountpoint"));
  // A volume's files lie in <folder>/<name>/_data, so two steps up from one mount point give the
  // common folder. The path is built by name because the undo volume does not exist yet and cannot
  // be inspected.
  const fs::path pending =
      volume.parent_path().parent_path() / ("qv-vol-" + id_ + "-undo") / "_data" / "pending";

  const std::string replacement =
      archiveOf({{"vol/new.bin", agent::docker::testing::pseudoRandom(48 << 20)}});
  // The request blocks until the import ends, so it runs beside the thread that watches for the
  // marker. The exception is caught inside because one that left the thread would end the whole
  // test program.
  std::thread upload([&] {
    try {
      agent_.post(path("/volume/import"), replacement, "application/x-tar");
    } catch (const std::exception&) {
      // the connection dies with the agent
    }
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  // Polls the disk at short intervals, since the marker exists only while the data is being
  // replaced.
  while (!fs::exists(pending) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  const bool reached = fs::exists(pending);
  agent_.stop(SIGKILL);
  // Joined before the assertion: returning while the thread is still joinable would terminate the
  // program.
  upload.join();
  ASSERT_TRUE(reached) << "the installation never reached pending";

  agent_.start();
  EXPECT_EQ(exported(), original);
  EXPECT_TRUE(sync(docker_->listVolumes({"quorvelin.undo=" + id_})).empty());
}

// The agent is killed at points along an installation's stream. After the restart the volume
// holds the original files or the new ones, whole.
class KilledInstallTest : public FilesTest {
 protected:
  // The fields depend on each other: as long as less than the whole body is sent, the installation
  // cannot be complete, so new files are allowed only where "sent" is the full size.
  struct Case {
    const char* what;
    std::size_t sent;             // bytes of the body sent before the kill
    std::function<bool()> ready;  // the point reached; none: a short pause
    bool newAllowed;              // the kill may come after the commit
  };
  // The engine keeps every local volume under one folder.
  const fs::path& volumes() const {
    // Asked from the engine once and then remembered, because the points are polled every 200
    // microseconds. The member is mutable so that this const method can fill it.
    if (volumes_.empty())
      volumes_ = fs::path(str(sync(docker_->inspectVolume("qv-vol-" + id_)).at("Mountpoint")))
                     .parent_path()
                     .parent_path();
    return volumes_;
  }
  // Looks at the host's disk directly, so it answers while the agent is busy with the upload.
  bool inVolume(const std::string& name) const {
    return fs::exists(volumes() / ("qv-vol-" + id_) / "_data" / name);
  }
  mutable fs::path volumes_;
  // Runs one case from start to end: reset the volume, send part of a request, wait for the point,
  // kill, restart, compare.
  void killDuring(const std::string& target, const std::string& type, const std::string& body,
                  const Files& original, const Files& replaced, const Case& c) {
    SCOPED_TRACE(c.what);
    // Cases share one project, and an earlier one may have ended with the new files, so each
    // begins by importing the original again.
    ASSERT_EQ(importTar(original).status, 200u);
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), agent_.port()});
    // Written by hand over a raw socket because the request has to announce the full body length
    // and then send only part of it. The agent is left waiting for the rest, which holds the
    // installation at a known point.
    const std::string head = "POST " + path(target) + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                             agent_.token() + "\r\nContent-Type: " + type +
                             "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    asio::write(socket, asio::buffer(head));
    // A large write blocks whenever the agent reads more slowly than the test sends, so it has its
    // own thread. The error code takes the broken connection that the kill causes, which would
    // otherwise be thrown.
    std::thread sender([&] {
      boost::system::error_code ec;
      asio::write(socket, asio::buffer(body.data(), c.sent), ec);
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    // A case without a point counts as reached after a fixed pause of 300 ms. The others are
    // polled for up to a minute.
    bool reached = !c.ready;
    if (!c.ready) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    while (!reached && std::chrono::steady_clock::now() < deadline) {
      reached = c.ready();
      if (!reached) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    agent_.stop(SIGKILL);
    // The kill closes the connection and so releases a write that is still blocked. The join also
    // comes before any return, and before the socket goes out of scope.
    sender.join();
    EXPECT_TRUE(reached) << "the installation never got that far";

    agent_.start();
    const Files now = exported();
    // Only the complete new set counts: a mixture of old and new equals neither and fails at the
    // next line. The checks for leftover volumes apply to the rolled-back outcome.
    if (c.newAllowed && now == replaced) return;
    EXPECT_EQ(now, original);
    EXPECT_TRUE(sync(docker_->listVolumes({"quorvelin.undo=" + id_})).empty());
    EXPECT_TRUE(sync(docker_->listVolumes({"quorvelin.stage=" + id_})).empty());
  }
};

TEST_F(KilledInstallTest, ImportKilledMidStreamLeavesTheOldOrTheNewFiles) {
  // The original includes a 4 MiB file in a subfolder, so a rollback has to bring back more than a
  // single small file.
  const Files original{{"vol/a.txt", "original\n"},
                       {"vol/sub/old.bin", agent::docker::testing::pseudoRandom(4 << 20)}};
  // new.bin comes before z.txt in the archive, so z.txt in the volume means that the large file
  // has already been handled.
  const Files replacement{{"vol/new.bin", agent::docker::testing::pseudoRandom(40 << 20)},
                          {"vol/z.txt", "new\n"}};
  const std::string body = archiveOf(replacement);
  // The archive is being written: into a staging volume of this project, or, for a
  // replacement written straight into the volume once it is journaled, into the volume.
  auto writing = [&] {
    if (inVolume("new.bin")) return true;
    std::error_code ec;
    // The error code keeps an unreadable folder from throwing inside the poll.
    for (const auto& entry : fs::directory_iterator(volumes(), ec)) {
      if (!entry.path().filename().string().starts_with("qv-vol-" + id_ + "-stage-")) continue;
      // A staging volume exists for a while before anything is written to it, so its presence
      // alone would be too early a point.
      if (!fs::is_empty(entry.path() / "_data", ec)) return true;
    }
    return false;
  };
  // A quarter of the body, about 10 MiB, ends inside new.bin. Leaving out the last 512 bytes cuts
  // only into the zero blocks that end a tar: every file has arrived, yet the request is
  // incomplete and must not take effect. With the whole body sent, the commit may come before the
  // kill.
  const Case cases[] = {
      {"headers only", 0, nullptr, false},
      {"a quarter of the archive", body.size() / 4, writing, false},
      {"all but the last block", body.size() - 512, writing, false},
      {"the new data is in the volume", body.size(), [&] { return inVolume("z.txt"); }, true},
  };
  for (const auto& c : cases)
    killDuring("/volume/import", "application/x-tar", body, original, replacement, c);
}

// A zip upload merges: its helper is made ready while the body arrives, and a kill then, or
// while the files are written, leaves the old files or the merged ones.
TEST_F(KilledInstallTest, ZipUploadKilledLeavesTheOldOrTheMergedFiles) {
  const Files original{{"vol/a.txt", "original\n"}};
  const std::string big = agent::docker::testing::pseudoRandom(40 << 20);
  // The two top-level entries keep their names, since there is no single folder to drop.
  const std::string body = archiveOf({{"new.bin", big}, {"z.txt", "new\n"}}, true);
  // The merged outcome still contains a.txt, unlike the import, where the new files stand alone.
  const Files merged{{"vol/a.txt", "original\n"}, {"vol/new.bin", big}, {"vol/z.txt", "new\n"}};
  // The undo volume appearing while half the body is still unsent shows that preparation does not
  // wait for the upload to finish.
  auto undoMade = [&] { return !sync(docker_->listVolumes({"quorvelin.undo=" + id_})).empty(); };
  // A zip's directory is at its end, so half of one cannot be installed and only the old files are
  // accepted. In the other two cases the whole body is sent, and the kill races with the commit.
  const Case cases[] = {
      {"half the zip sent, the helper ready beside it", body.size() / 2, undoMade, false},
      {"the files are being written", body.size(), [&] { return inVolume("new.bin"); }, true},
      {"the files are in the volume", body.size(), [&] { return inVolume("z.txt"); }, true},
  };
  for (const auto& c : cases) killDuring("/files?path=/data", "application/zip", body, original, merged, c);
}

}  // namespace
}  // namespace qv::test
