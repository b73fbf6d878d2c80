// The File Browser template end to end on the suite's engine, with a stand-in image under the
// template's name: its three directories of one volume, replacements that running mounts see,
// and containers from before the layout, whose state lives in volumes of their own.
#include "integration/agent/archive_files.hpp"
#include "integration/agent/docker_client_fixture.hpp"
#include "support/agent_process.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <iostream>
#include <thread>

namespace qv::test {
namespace {

namespace json = boost::json;
using agent::docker::testing::str;
using agent::docker::testing::sync;

constexpr const char* kImage = "filebrowser/filebrowser:latest";

class FileBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* socket = std::getenv("DOCKER_SOCKET");
    if (!socket || !*socket) GTEST_FAIL() << "test services are not running (scripts/test-services start)";
    docker_ = agent::docker::connectDocker(socket);
    id_ = "fb" + crypto::randomToken().substr(0, 10);
    agent_.start();
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << "agent output:\n" << agent_.log();
    if (!docker_) return;
    agent_.del("/projects/" + id_);
    for (const auto& volume : extraVolumes_) {
      try {
        sync(docker_->removeVolume(volume, true));
      } catch (const std::exception& e) {
        ADD_FAILURE() << "could not remove " << volume << ": " << e.what();
      }
    }
  }

  std::string path(const std::string& rest) const { return "/projects/" + id_ + rest; }

  // The template's specification as the program receives it, for this test's project.
  json::object templateSpec(bool startStopped) const {
    json::object resolve{{"key", "filebrowser"}, {"values", json::object{}}, {"publicPort", 20080}};
    auto reply = agent_.postJson("/local/resolve", resolve);
    EXPECT_EQ(reply.status, 200u) << reply.body;
    json::object spec = reply.json().as_object();
    spec["id"] = id_;
    spec["startStopped"] = startStopped;
    return spec;
  }

  // Output of `sh -c <script>` in a running container; the script must succeed.
  std::string shell(const std::string& container, const std::string& script) {
    agent::docker::ExecOptions options;
    options.cmd = {"sh", "-c", script};
    auto result = sync(docker_->exec(container, options));
    EXPECT_EQ(result.exitCode, 0) << script << ": " << result.err;
    return result.out;
  }

  // Waits until the stand-in application has written its state at start.
  bool waitForState(const std::string& container) {
    agent::docker::ExecOptions options;
    options.cmd = {"test", "-f", "/database/filebrowser.db"};
    for (int i = 0; i < 100; ++i) {
      if (sync(docker_->exec(container, options)).exitCode == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  Files exported() const {
    auto reply = agent_.get(path("/volume/export"));
    EXPECT_EQ(reply.status, 200u) << reply.body;
    return filesOf(reply.body);
  }

  AgentProcess agent_{{{"SSH_SIDECAR_IMAGE", "qv-fixture/ssh:latest"}}};
  std::shared_ptr<agent::docker::Docker> docker_;
  std::string id_;
  std::vector<std::string> extraVolumes_;
};

// Engines before API 1.45 ignore the volume subpath option and would mount the whole volume
// three times; there the three directories are bound from the volume's directory instead.
TEST_F(FileBrowserTest, TemplateKeepsTheUsersFilesApartFromTheApplicationsState) {
  auto created = agent_.postJson("/projects", templateSpec(false));
  ASSERT_EQ(created.status, 201u) << created.body;
  const std::string container = "qv-" + id_;
  const bool subpaths = sync(docker_->apiMinor()) >= 45;
  json::object info = sync(docker_->inspectContainer(container));
  std::map<std::string, std::string> mountTypes;
  for (const auto& m : info.at("Mounts").as_array()) mountTypes[str(m.at("Destination"))] = str(m.at("Type"));
  const std::string type = subpaths ? "volume" : "bind";
  EXPECT_EQ(mountTypes,
            (std::map<std::string, std::string>{{"/config", type}, {"/database", type}, {"/srv", type}}));
  ASSERT_TRUE(waitForState(container)) << "the application never started";

  ASSERT_EQ(agent_.post(path("/files/mkdir?path=notes"), "").status, 200u);
  auto written = agent_.post(path("/files/content?path=notes/hello.txt&root=/srv"), "hello\n",
                             "application/octet-stream");
  ASSERT_EQ(written.status, 200u) << written.body;

  EXPECT_EQ(shell(container, "cat /srv/notes/hello.txt"), "hello\n");
  EXPECT_EQ(shell(container, "ls -A /srv"), "notes\n");
  EXPECT_EQ(shell(container, "ls -A /database"), "filebrowser.db\n");
  EXPECT_EQ(shell(container, "ls -A /config"), "settings.json\n");
  EXPECT_EQ(json::serialize(agent_.get(path("/files/list")).json()),
            R"({"path":"","entries":[{"name":"notes","type":"dir","size":0}]})");
  auto read = agent_.get(path("/files/content?path=notes/hello.txt&root=/srv"));
  EXPECT_EQ(json::serialize(read.json()), R"({"content":"hello\n","binary":false,"size":6})");

  ASSERT_EQ(agent_.post(path("/stop"), "").status, 200u);
  const Files expected{
      {"vol/.quorvelin-filebrowser/layout-v1", ""},
      {"vol/.quorvelin-filebrowser/files/notes/hello.txt", "hello\n"},
      {"vol/.quorvelin-filebrowser/database/filebrowser.db", "accounts\n"},
      {"vol/.quorvelin-filebrowser/config/settings.json", "{\"port\":80,\"root\":\"/srv\"}\n"}};
  EXPECT_EQ(exported(), expected);
}

// A bound directory that became a link would be followed on the host at the next start: the
// agent refuses to start the container, and binds nothing new, while the layout is not plain.
TEST_F(FileBrowserTest, BoundLayoutWithALinkIsNotStarted) {
  if (sync(docker_->apiMinor()) >= 45) GTEST_SKIP() << "this engine takes volume subpaths";
  auto created = agent_.postJson("/projects", templateSpec(true));
  ASSERT_EQ(created.status, 201u) << created.body;
  const fs::path volume = str(sync(docker_->inspectVolume("qv-vol-" + id_)).at("Mountpoint"));
  const fs::path config = volume / ".quorvelin-filebrowser" / "config";
  fs::remove_all(config);
  fs::create_directory_symlink("/etc", config);

  const std::string damaged =
      "This project's File Browser storage is damaged (a folder of its layout is missing or is a link), "
      "so it is not mounted.";
  auto started = agent_.post(path("/start"), "");
  EXPECT_EQ(started.status, 409u);
  EXPECT_EQ(started.error(), damaged);
  EXPECT_FALSE(sync(docker_->inspectContainer("qv-" + id_)).at("State").at("Running").as_bool());
  EXPECT_EQ(agent_.get(path("/files/list")).error(), damaged);
  auto ssh = agent_.postJson(path("/ssh/enable"), json::object{{"publicKey", "k"}, {"port", freePort()}});
  EXPECT_EQ(ssh.error(), damaged);
  fs::remove(config);
  fs::create_directory(config);
  EXPECT_EQ(agent_.post(path("/start"), "").status, 200u);
}

// An import replaces the files, database and config directories' contents, not the directories:
// the SSH sidecar, which keeps running through it, sees the new files in the same directory.
TEST_F(FileBrowserTest, ReplacedDataReachesRunningMounts) {
  auto created = agent_.postJson("/projects", templateSpec(true));
  ASSERT_EQ(created.status, 201u) << created.body;
  auto written =
      agent_.post(path("/files/content?path=old.txt&root=/srv"), "old\n", "application/octet-stream");
  ASSERT_EQ(written.status, 200u) << written.body;
  auto ssh = agent_.postJson(path("/ssh/enable"), json::object{{"publicKey", "k"}, {"port", freePort()}});
  ASSERT_EQ(ssh.status, 200u) << ssh.body;
  const std::string sidecar = "qv-ssh-" + id_;
  const std::string inode = shell(sidecar, "stat -c %i /data");
  ASSERT_EQ(shell(sidecar, "ls -A /data"), "old.txt\n");

  const Files replacement{{"vol/.quorvelin-filebrowser/layout-v1", ""},
                          {"vol/.quorvelin-filebrowser/files/new.txt", "new\n"},
                          {"vol/.quorvelin-filebrowser/database/filebrowser.db", "restored\n"},
                          {"vol/.quorvelin-filebrowser/config/settings.json", "{}\n"}};
  auto imported = agent_.post(path("/volume/import"), archiveOf(replacement), "application/x-tar");
  ASSERT_EQ(imported.status, 200u) << imported.body;
  // The sidecar's directory is still the one in the volume, not a deleted one of the same name.
  const fs::path volume = str(sync(docker_->inspectVolume("qv-vol-" + id_)).at("Mountpoint"));
  struct stat files {};
  ASSERT_EQ(::stat((volume / ".quorvelin-filebrowser" / "files").c_str(), &files), 0);
  EXPECT_EQ(shell(sidecar, "stat -c %i /data"), inode);
  EXPECT_EQ(inode, std::to_string(files.st_ino) + "\n");
  EXPECT_EQ(shell(sidecar, "ls -A /data"), "new.txt\n");
  EXPECT_EQ(shell(sidecar, "cat /data/new.txt"), "new\n");
  EXPECT_EQ(exported(), replacement);
  EXPECT_EQ(agent_.post(path("/ssh/disable"), "").status, 200u);
}

// A container made before the layout keeps /srv, /database and /config in volumes of their
// own: its export and backups carry all three in the layout, installs name the conversion,
// and once converted the backup restores into the layout.
TEST_F(FileBrowserTest, LegacyContainerBacksUpItsStateVolumes) {
  sync(docker_->pull(kImage));
  const std::string database = "qv-legacy-db-" + id_, config = "qv-legacy-config-" + id_;
  extraVolumes_ = {database, config};
  for (const auto& name : {"qv-vol-" + id_, database, config})
    sync(docker_->createVolume(json::object{{"Name", name}}));
  auto mount = [](const std::string& source, const char* target) {
    return json::object{{"Type", "volume"}, {"Source", source}, {"Target", target}};
  };
  json::object body{{"Image", kImage},
                    {"Labels", json::object{{"quorvelin.project", id_}, {"quorvelin.preset", "filebrowser"}}},
                    {"HostConfig", json::object{{"Mounts", json::array{mount("qv-vol-" + id_, "/srv"),
                                                                       mount(database, "/database"),
                                                                       mount(config, "/config")}}}}};
  const std::string legacy = sync(docker_->createContainer("qv-" + id_, body));
  for (auto [dir, name, content] :
       {std::tuple{"/srv", "a.txt", "a\n"}, std::tuple{"/database", "filebrowser.db", "accounts\n"},
        std::tuple{"/config", "settings.json", "{}\n"}}) {
    agent::docker::testing::StringSource tar(archiveOf({{name, content}}), 4096);
    sync(docker_->putArchive(legacy, dir, tar));
  }

  const Files layout{{"vol/.quorvelin-filebrowser/layout-v1", ""},
                     {"vol/.quorvelin-filebrowser/files/a.txt", "a\n"},
                     {"vol/.quorvelin-filebrowser/database/filebrowser.db", "accounts\n"},
                     {"vol/.quorvelin-filebrowser/config/settings.json", "{}\n"}};
  EXPECT_EQ(exported(), layout);
  auto backup = agent_.postJson(path("/backups"), json::object{{"backupId", "legacy"}});
  ASSERT_EQ(backup.status, 200u) << backup.body;
  std::ifstream in(agent_.root() / "backups" / id_ / "legacy.tar.gz", std::ios::binary);
  EXPECT_EQ(filesOf(std::string(std::istreambuf_iterator<char>(in), {})), layout);

  const char* refusal = "Reconfigure the project to convert its File Browser storage, then try again.";
  auto restore = agent_.post(path("/backups/legacy/restore"), "");
  EXPECT_EQ(restore.status, 409u);
  EXPECT_EQ(restore.error(), refusal);
  auto zip = agent_.post(path("/files?path=/srv"), archiveOf({{"b.txt", "b\n"}}, true), "application/zip");
  EXPECT_EQ(zip.error(), refusal);

  auto converted = agent_.postJson("/projects/reconfigure", templateSpec(true));
  ASSERT_EQ(converted.status, 200u) << converted.body;
  ASSERT_EQ(agent_.post(path("/files/delete?path=a.txt"), "").status, 200u);
  auto restored = agent_.post(path("/backups/legacy/restore"), "");
  ASSERT_EQ(restored.status, 200u) << restored.body;
  EXPECT_EQ(exported(), layout);
}

}  // namespace
}  // namespace qv::test
