// Templates of the whole catalog end to end: the owner offers it, and a database, a game server
// and a Git deployment are created through the controller, resolved by the real agent and run
// on the test engine from stand-ins named as the templates' images (tests/fixtures/images).
// The Git repository is served from a local bare repository through the agent's git settings.
#include "integration/projects/projects_harness.hpp"
#include "support/agent_process.hpp"

#include <gtest/gtest.h>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <thread>

namespace qv::test {
namespace {

namespace json = boost::json;

// The first bytes a TCP connection to 127.0.0.1:<port> receives, waiting for it to answer.
std::string greeting(std::uint16_t port) {
  namespace ip = boost::asio::ip;
  for (int i = 0; i < 200; ++i) {
    boost::asio::io_context io;
    ip::tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect({ip::address_v4::loopback(), port}, ec);
    std::string data(64, '\0');
    const std::size_t n = ec ? 0 : socket.read_some(boost::asio::buffer(data), ec);
    if (n > 0) return data.substr(0, n);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return "";
}

std::uint16_t portOf(const json::object& project, const char* proto) {
  for (const auto& port : project.at("ports").as_array()) {
    if (port.at("proto") == proto) return static_cast<std::uint16_t>(port.at("port").as_int64());
  }
  ADD_FAILURE() << "no " << proto << " port: " << project;
  return 0;
}

void run(const std::string& command) {
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

struct WholeCatalog : ::testing::Test {
  void SetUp() override {
    if (!std::getenv("QV_NETNS"))
      GTEST_SKIP() << "needs the suite's network namespace (scripts/test-services run)";
    c = std::make_unique<Controller>(Headers{{"QUORVELIN_LOCAL_TRANSIENT", "1"}});
    owner = c->createOwner();
    agent = std::make_unique<AgentProcess>(
        Headers{{"AGENT_TOKEN", readFile(c->dir() / "agent.key")}, {"AGENT_PORT", "18742"}});
    agent->start();
    configureRuntime(*c, owner, 8192, 100);
    const Reply on = c->postJson("/api/catalog/full", json::object{{"enabled", true}}, bearer(owner));
    ASSERT_EQ(on.status, 200u) << on.body;
  }
  void TearDown() override {
    if (!c || !agent) return;
    for (const auto& project : listProjects(*c, owner))
      act(*c, owner, std::string(project.at("id").as_string()), "delete");
  }

  // Creates a project of the template and waits until the engine reports it running.
  json::object create(const std::string& key, const json::object& values) {
    const json::object body{{"name", key}, {"key", key}, {"storage", 1}, {"values", values}};
    const Reply reply = c->postJson("/api/projects", body, bearer(owner));
    EXPECT_EQ(reply.status, 200u) << reply.body;
    if (reply.status != 200) return {};
    const std::string id(reply.json().at("id").as_string());
    for (int i = 0; i < 200; ++i) {
      if (act(*c, owner, id, "state").json().at("running") == true) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    json::object project = listed(*c, owner, id);
    EXPECT_EQ(project.at("status"), "running") << project << agent->log();
    EXPECT_EQ(project.at("preset"), key.c_str());
    return project;
  }

  // A file the workload writes as it starts, waiting for it to appear.
  std::string read(const json::object& project, const std::string& path) {
    const std::string id(project.at("id").as_string());
    Reply reply = act(*c, owner, id, "read", {{"path", path}});
    for (int i = 0; i < 100 && reply.status != 200; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      reply = act(*c, owner, id, "read", {{"path", path}});
    }
    EXPECT_EQ(reply.status, 200u) << reply.body;
    return reply.status == 200 ? std::string(reply.json().at("content").as_string()) : "";
  }

  std::unique_ptr<Controller> c;
  std::string owner;
  std::unique_ptr<AgentProcess> agent;
};

TEST_F(WholeCatalog, ADatabaseAGameServerAndAGitDeploymentRun) {
  // A database: the password reaches the server only as a digest, and the port answers.
  const json::object redis = create("redis", {{"REDIS_PASSWORD", "correct horse battery"}});
  ASSERT_FALSE(redis.empty());
  EXPECT_EQ(greeting(portOf(redis, "tcp")), "+PONG\n");
  const std::string args = read(redis, "redis-server.args");
  EXPECT_NE(args.find("--appendonly"), std::string::npos) << args;
  EXPECT_EQ(args.find("correct horse battery"), std::string::npos) << args;

  // A game server on a datagram port, with the value the owner chose.
  const json::object factorio = create("factorio", {{"SAVE_NAME", "my factory"}});
  ASSERT_FALSE(factorio.empty());
  EXPECT_NE(portOf(factorio, "udp"), 0);
  EXPECT_EQ(read(factorio, "saves/name"), "my factory\n");

  // A Git deployment: the branch of a local repository, served by the app runtime.
  const fs::path repos = agent->root() / "repos";
  const fs::path work = agent->root() / "work";
  fs::create_directories(work);
  std::ofstream(work / "index.html") << "deployed from git\n";
  run("git -C " + work.string() + " init -q -b main && git -C " + work.string() +
      " -c user.name=t -c user.email=t@t add . && git -C " + work.string() +
      " -c user.name=t -c user.email=t@t commit -qm site && git clone -q --bare " + work.string() + " " +
      (repos / "owner" / "site.git").string());
  std::ofstream(agent->root() / "gitconfig")
      << "[url \"file://" << repos.string() << "/\"]\n\tinsteadOf = https://github.com/\n";
  const json::object site = create("github-public", {{"LOCAL_REPO", "https://github.com/owner/site.git"},
                                                     {"LOCAL_BRANCH", "main"},
                                                     {"RUNTIME", "python"},
                                                     {"START_COMMAND", "httpd -f -p 3000 -h /data"}});
  ASSERT_FALSE(site.empty());
  EXPECT_EQ(sitePage(portOf(site, "tcp")), "deployed from git\n") << agent->log();
}

}  // namespace
}  // namespace qv::test
