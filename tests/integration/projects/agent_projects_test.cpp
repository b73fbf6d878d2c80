// Projects end to end: the controller, the real agent on the workload port and the test
// engine, inside the suite's network namespace (scripts/test-services run).
#include "integration/agent/archive_files.hpp"
#include "integration/projects/projects_harness.hpp"
#include "support/agent_process.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>

namespace qv::test {
namespace {

namespace json = boost::json;

// The site's page at 127.0.0.1:<port>, waiting for the container to answer; "" when it never does.
std::string fetchSite(std::int64_t port, const std::string& path = "/", int attempts = 200) {
  // A refused connection and a status other than 200 are both retried. With the default 200
  // attempts and 50 ms between them, the pauses alone add up to about ten seconds before it gives
  // up.
  for (int i = 0; i < attempts; ++i) {
    try {
      const Reply reply = request(static_cast<std::uint16_t>(port), boost::beast::http::verb::get, path);
      if (reply.status == 200) return reply.body;
    } catch (const std::exception&) {
      // not listening yet
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return "";
}

// The host port of the project's first entry, which the tests expect to be the HTTP one.
std::int64_t httpPort(const json::object& project) {
  const auto& ports = project.at("ports").as_array();
  EXPECT_FALSE(ports.empty());
  EXPECT_EQ(ports[0].at("http"), true);
  return ports.empty() ? 0 : ports[0].at("port").as_int64();
}

// Each test gets a controller with an owner account and a running agent, and gives its containers
// back to the shared engine at the end.
struct WithAgent : ::testing::Test {
  void SetUp() override {
    // Skipping leaves SetUp at once, with the controller and agent still null; TearDown runs all
    // the same and checks for that.
    if (!std::getenv("QV_NETNS"))
      GTEST_SKIP() << "needs the suite's network namespace (scripts/test-services run)";
    c = std::make_unique<Controller>(Headers{{"QUORVELIN_LOCAL_TRANSIENT", "1"}});
    owner = c->createOwner();
    // The controller has to exist first, because the agent's token is read from a key file in its
    // directory.
    agent = std::make_unique<AgentProcess>(
        Headers{{"AGENT_TOKEN", readFile(c->dir() / "agent.key")}, {"AGENT_PORT", "18742"}});
    agent->start();
    configureRuntime(*c, owner, 2048, 100);
  }
  void TearDown() override {
    // The engine is shared: take the test's containers away with its projects.
    if (!c || !agent) return;
    // The owner's list includes the projects of members, so this removes theirs too. Deleting
    // needs a live agent, so a test that stops it must start it again.
    for (const auto& project : listProjects(*c, owner))
      act(*c, owner, std::string(project.at("id").as_string()), "delete");
  }

  // Sends the archive as the raw request body with the mode in the query, and returns the reply
  // unchecked so that tests can examine refusals as well.
  Reply upload(const std::string& id, const std::string& zip, const std::string& mode = "merge") {
    Headers headers = bearer(owner);
    headers.emplace_back("Content-Type", "application/zip");
    return c->post("/api/projects/" + id + "/upload?mode=" + mode, zip, headers);
  }

  // Members are destroyed in reverse order, so the agent goes before the controller whose key it
  // was given.
  std::unique_ptr<Controller> c;
  std::string owner;
  std::unique_ptr<AgentProcess> agent;
};

TEST_F(WithAgent, StaticSiteFilesUploadsAndLifecycle) {
  // The surrounding spaces are there to be trimmed; the listing below shows the bare name.
  const std::string id = mustCreate(*c, owner, "  My site  ", 1);
  ASSERT_FALSE(id.empty()) << agent->log();
  const json::object project = listed(*c, owner, id);
  EXPECT_EQ(project.at("name"), "My site");
  EXPECT_EQ(project.at("status"), "running") << project;
  // The first project gets host port 32000 for the container's port 80.
  const json::array expectedPorts{
      json::object{{"internal", 80}, {"port", 32000}, {"proto", "tcp"}, {"http", true}}};
  EXPECT_EQ(project.at("ports"), expectedPorts);
  const std::int64_t port = httpPort(project);

  // Write, list, read back, and serve a page.
  const std::string page = "<h1>Hello from a test</h1>\n";
  ASSERT_EQ(act(*c, owner, id, "write", {{"path", "index.html"}, {"content", page}}).status, 200u);
  const Reply read = act(*c, owner, id, "read", {{"path", "index.html"}});
  ASSERT_EQ(read.status, 200u) << read.body;
  EXPECT_EQ(read.json().at("content"), page.c_str());
  // The page is fetched through the published port, so this shows that the written file is the one
  // the container serves.
  EXPECT_EQ(fetchSite(port), page);
  const Reply files = act(*c, owner, id, "files", {{"path", ""}});
  ASSERT_EQ(files.status, 200u) << files.body;
  bool listedIndex = false;
  const json::value listing = files.json();
  for (const auto& entry : listing.at("entries").as_array()) listedIndex |= entry.at("name") == "index.html";
  EXPECT_TRUE(listedIndex) << files.body;

  // Folders and files by name, with a space in the name, and deletion.
  ASSERT_EQ(act(*c, owner, id, "mkdir", {{"path", "my docs"}}).status, 200u);
  ASSERT_EQ(act(*c, owner, id, "create-file", {{"path", "my docs/a b.txt"}}).status, 200u);
  ASSERT_EQ(act(*c, owner, id, "write", {{"path", "my docs/a b.txt"}, {"content", "spaced"}}).status, 200u);
  EXPECT_EQ(fetchSite(port, "/my%20docs/a%20b.txt"), "spaced");
  // Deleting a folder takes its contents along: the file inside can no longer be read afterwards.
  ASSERT_EQ(act(*c, owner, id, "delete-file", {{"path", "my docs"}}).status, 200u);
  EXPECT_EQ(act(*c, owner, id, "read", {{"path", "my docs/a b.txt"}}).status, 400u);

  // A zip merges into the site; an invalid one changes nothing; "replace" empties it first.
  // The engine takes archives into stopped projects only, and says so.
  const std::string zip = archiveOf({{"page.html", "zipped page"}}, true);
  // The project is still running here, so a valid archive is refused.
  EXPECT_EQ(upload(id, zip).error(), "Stop the project before replacing its files.");
  ASSERT_EQ(act(*c, owner, id, "stop").status, 200u);
  const Reply merged = upload(id, zip);
  ASSERT_EQ(merged.status, 200u) << merged.body;
  // Sent in "replace" mode on purpose: if the old files were cleared before the archive was
  // checked, index.html would be gone when it is fetched after the restart below.
  const Reply bad = upload(id, "this is not a zip", "replace");
  EXPECT_EQ(bad.status, 400u);
  EXPECT_FALSE(bad.error().empty());
  // An unknown mode is refused and does not fall back to merging.
  EXPECT_EQ(upload(id, zip, "sideways").status, 400u);
  ASSERT_EQ(act(*c, owner, id, "start").status, 200u);
  EXPECT_EQ(fetchSite(port, "/page.html"), "zipped page");
  // The merge added page.html and left the existing page alone.
  EXPECT_EQ(fetchSite(port), page);
  ASSERT_EQ(act(*c, owner, id, "stop").status, 200u);
  const Reply replaced = upload(id, archiveOf({{"index.html", "replaced"}}, true), "replace");
  ASSERT_EQ(replaced.status, 200u) << replaced.body;
  ASSERT_EQ(act(*c, owner, id, "start").status, 200u);
  EXPECT_EQ(fetchSite(port), "replaced");
  // page.html came from the earlier merge and is not in the new archive, so its absence shows that
  // the site was emptied first.
  EXPECT_EQ(act(*c, owner, id, "read", {{"path", "page.html"}}).status, 400u);

  // Stop, start, restart: the record follows, the container with it.
  ASSERT_EQ(act(*c, owner, id, "stop").status, 200u);
  // The listing gives the stored status, while "state" reports whether the container runs; the two
  // have to agree.
  EXPECT_EQ(listed(*c, owner, id).at("status"), "stopped");
  EXPECT_EQ(act(*c, owner, id, "state").json().at("running"), false);
  // An empty result is expected, so two attempts are enough; the default would spend about ten
  // seconds waiting for a stopped site.
  EXPECT_EQ(fetchSite(port, "/", 2), "");
  ASSERT_EQ(act(*c, owner, id, "start").status, 200u);
  EXPECT_EQ(listed(*c, owner, id).at("status"), "running");
  EXPECT_EQ(fetchSite(port), "replaced");
  ASSERT_EQ(act(*c, owner, id, "restart").status, 200u);
  EXPECT_EQ(fetchSite(port), "replaced");
  EXPECT_EQ(act(*c, owner, id, "state").json().at("running"), true);
  EXPECT_EQ(act(*c, owner, id, "unknown").status, 404u);
}

// An upload whose client sends the head and a first piece of the body, then nothing until the
// test lets it go: its connection is closed with the body cut short.
class StalledUpload {
 public:
  StalledUpload(std::uint16_t port, const std::string& target, const std::string& token) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0)
      throw std::runtime_error("cannot connect to the dashboard");
    const std::string head = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                             "\r\nContent-Type: application/zip\r\nAuthorization: Bearer " + token +
                             "\r\nContent-Length: 1000000\r\n\r\n" + std::string(1000, 'z');
    ::send(fd_, head.data(), head.size(), MSG_NOSIGNAL);
  }
  ~StalledUpload() { release(); }
  void release() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_ = -1;
};

// A client that stalls in the middle of an upload holds up no other change: another project's
// action and a creation go through while the body is still awaited.
TEST_F(WithAgent, AStalledUploadHoldsUpNoOtherChange) {
  const std::string slow = mustCreate(*c, owner, "slow upload", 1);
  const std::string other = mustCreate(*c, owner, "other", 1);
  ASSERT_FALSE(slow.empty() || other.empty()) << agent->log();
  ASSERT_EQ(act(*c, owner, slow, "stop").status, 200u);
  StalledUpload upload(c->port(), "/api/projects/" + slow + "/upload?mode=merge", owner);
  // The agent's import has begun (its first upload makes the spool folder) before the others go.
  const fs::path spool = agent->root() / "state" / "uploads";
  for (int i = 0; i < 1200 && !fs::exists(spool); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(fs::exists(spool)) << agent->log();
  auto changes = std::async(std::launch::async, [this, &other] {
    const Reply mkdir = act(*c, owner, other, "mkdir", {{"path", "made while an upload stalls"}});
    const Reply created = createProject(*c, owner, "created while an upload stalls", 1);
    return std::make_pair(mkdir, created);
  });
  // Generous: held up by the upload, the changes would not end before it does.
  const bool done = changes.wait_for(std::chrono::seconds(90)) == std::future_status::ready;
  upload.release();
  ASSERT_TRUE(done) << "the changes waited for the stalled upload";
  const auto [mkdir, created] = changes.get();
  EXPECT_EQ(mkdir.status, 200u) << mkdir.body;
  EXPECT_EQ(created.status, 200u) << created.body;
  EXPECT_EQ(act(*c, owner, slow, "state").status, 200u);
}

TEST_F(WithAgent, BackupChangeRestoreRemove) {
  const std::string id = mustCreate(*c, owner, "backed up", 1);
  ASSERT_FALSE(id.empty()) << agent->log();
  const std::int64_t port = httpPort(listed(*c, owner, id));
  ASSERT_EQ(act(*c, owner, id, "write", {{"path", "index.html"}, {"content", "before"}}).status, 200u);
  // A consistent backup is taken of a stopped project.
  ASSERT_EQ(act(*c, owner, id, "stop").status, 200u);
  const Reply made = act(*c, owner, id, "backup");
  ASSERT_EQ(made.status, 200u) << made.body << agent->log();
  // The list is the source of the id that restore and remove-backup take further down.
  const json::array backups = act(*c, owner, id, "backups").json().as_array();
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_GT(backups[0].at("size").as_int64(), 0);
  const std::string backup(backups[0].at("id").as_string());

  ASSERT_EQ(act(*c, owner, id, "start").status, 200u);
  // The page must differ from the backup, or a restore that did nothing would pass unnoticed.
  ASSERT_EQ(act(*c, owner, id, "write", {{"path", "index.html"}, {"content", "after"}}).status, 200u);
  EXPECT_EQ(fetchSite(port), "after");
  // The project is stopped for the restore and started again afterwards, because the result is
  // checked through the served page.
  ASSERT_EQ(act(*c, owner, id, "stop").status, 200u);
  const Reply restored = act(*c, owner, id, "restore", {{"backup", backup}});
  ASSERT_EQ(restored.status, 200u) << restored.body;
  ASSERT_EQ(act(*c, owner, id, "start").status, 200u);
  EXPECT_EQ(fetchSite(port), "before");

  ASSERT_EQ(act(*c, owner, id, "remove-backup", {{"backup", backup}}).status, 200u);
  EXPECT_TRUE(act(*c, owner, id, "backups").json().as_array().empty());
  // Once removed, the backup's id is unknown to restore as well.
  EXPECT_EQ(act(*c, owner, id, "restore", {{"backup", backup}}).status, 404u);
}

TEST_F(WithAgent, PortsAreReusedAfterDeletionAndMembersSeeOnlyTheirOwn) {
  const std::string first = mustCreate(*c, owner, "first", 1);
  const std::string second = mustCreate(*c, owner, "second", 1);
  ASSERT_FALSE(second.empty()) << agent->log();
  EXPECT_EQ(httpPort(listed(*c, owner, second)), 32001);
  ASSERT_EQ(act(*c, owner, first, "delete").status, 200u);
  EXPECT_EQ(act(*c, owner, first, "state").status, 404u);
  const std::string member = c->join(c->invite(owner), "member", "correct horse battery");
  const std::string mine = mustCreate(*c, member, "mine", 1);
  EXPECT_EQ(httpPort(listed(*c, member, mine)), 32000);

  // The member's list holds only the member's project; the owner's holds both.
  const json::array memberList = listProjects(*c, member);
  ASSERT_EQ(memberList.size(), 1u);
  EXPECT_EQ(memberList[0].at("id"), mine.c_str());
  EXPECT_EQ(listProjects(*c, owner).size(), 2u);
  EXPECT_EQ(act(*c, owner, mine, "state").status, 200u);
  // Paths past the system's limit get a message that says so, not the agent's refusal of a
  // request too large to read.
  const Reply tooLong = act(*c, owner, mine, "read", {{"path", std::string(20000, 'a')}});
  EXPECT_EQ(tooLong.status, 400u);
  EXPECT_EQ(tooLong.error(), "This path is too long (4,096 bytes at most).");

  // Every action on the owner's project is a project that does not exist, and changes nothing.
  for (const std::string action :
       {"state", "files", "read", "backups", "start", "stop", "restart", "retry", "write", "mkdir",
        "create-file", "delete-file", "backup", "restore", "remove-backup", "delete", "upload"}) {
    const Reply reply = act(*c, member, second, action, {{"path", "index.html"}, {"content", "x"}});
    EXPECT_EQ(reply.status, 404u) << action;
    EXPECT_EQ(reply.error(), "This resource does not exist.") << action;
  }
  EXPECT_EQ(listed(*c, owner, second).at("status"), "running");
  EXPECT_EQ(act(*c, owner, second, "backups").json().as_array().size(), 0u);

  // The agent goes away: the engine client's message, and every record stays.
  agent->stop(SIGKILL);
  const Reply offline = act(*c, owner, second, "state");
  EXPECT_EQ(offline.error(), "Workload engine is offline.");
  EXPECT_EQ(act(*c, owner, second, "delete").error(), "Workload engine is offline.");
  EXPECT_EQ(listProjects(*c, owner).size(), 2u);
  agent->start();
}

}  // namespace
}  // namespace qv::test
