// The development runtime's arrangement: controller and agent on a machine whose loopback is not
// the engine's (a namespace of this test's own), the engine in the suite's namespace. A site's
// port answers on the controller's 127.0.0.1 only through the loopback bridge: the agent reports
// that every port is bridged, and the bridge service listens beside the controller and delivers
// inside the engine's namespace.
#include "integration/projects/projects_harness.hpp"
#include "qv/agent_protocol.hpp"
#include "qv/process.hpp"
#include "support/agent_process.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>

namespace qv::test {
namespace {

namespace json = boost::json;

const std::string kBridgeScript = std::string(QV_SOURCE_DIR) + "/apps/local/install/udp_bridge.py";

struct OutsideTheEnginesNamespace : ::testing::Test {
  void SetUp() override {
    engineNs = std::getenv("QV_NETNS") ? std::getenv("QV_NETNS") : "";
    if (engineNs.empty()) GTEST_SKIP() << "needs the suite's network namespace (scripts/test-services run)";
    // This thread, and every process it starts, moves to a new namespace with only `lo`.
    home = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(home, 0);
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << "cannot make a network namespace";
    ASSERT_EQ(std::system("ip link set lo up"), 0);

    c = std::make_unique<Controller>(Headers{{"QUORVELIN_LOCAL_TRANSIENT", "1"}});
    owner = c->createOwner();
    const std::string credential = readFile(c->dir() / "agent.key");
    fs::create_directories(creds.path());
    std::ofstream(creds.path() / "bridge.key") << agent_protocol::bridgeKey(credential) << "\n";
    process::Options o{
        .program = "python3",
        .env = {{"CREDENTIALS_DIRECTORY", creds.path().string()}, {"QUORVELIN_BRIDGE_NETNS", engineNs}}};
    o.args = {kBridgeScript};
    o.stdoutMode = process::Output::Discard;
    o.stderrMode = process::Output::Inherit;
    service.emplace(process::spawn(o));
    agent = std::make_unique<AgentProcess>(
        Headers{{"AGENT_TOKEN", credential}, {"AGENT_PORT", "18742"}, {"QUORVELIN_LOCAL_TRANSPORT", "all"}});
    agent->start();
    configureRuntime(*c, owner, 2048, 100);
  }
  void TearDown() override {
    if (c && agent) {
      for (const auto& project : listProjects(*c, owner))
        act(*c, owner, std::string(project.at("id").as_string()), "delete");
    }
    agent.reset();
    c.reset();
    if (service) {
      service->kill(9);
      service->wait();
    }
    if (home >= 0) {
      if (::setns(home, CLONE_NEWNET) != 0) std::abort();  // later tests must not stay behind
      ::close(home);
    }
  }

  std::string engineNs;
  int home = -1;
  TempDir creds;
  std::unique_ptr<Controller> c;
  std::string owner;
  std::optional<process::Child> service;
  std::unique_ptr<AgentProcess> agent;
};

TEST_F(OutsideTheEnginesNamespace, TheSiteAnswersOnTheControllersLoopback) {
  const std::string id = mustCreate(*c, owner, "bridged", 1);
  ASSERT_FALSE(id.empty()) << agent->log();
  const json::object project = listed(*c, owner, id);
  EXPECT_EQ(project.at("status"), "running") << project;
  const auto port = static_cast<std::uint16_t>(project.at("ports").as_array().at(0).at("port").as_int64());
  ASSERT_EQ(act(*c, owner, id, "write", {{"path", "index.html"}, {"content", "across namespaces"}}).status,
            200u);
  EXPECT_EQ(sitePage(port), "across namespaces") << agent->log();
  // Deleting the project takes its bridge away with it.
  ASSERT_EQ(act(*c, owner, id, "delete").status, 200u);
  EXPECT_EQ(sitePage(port, 2), "");
}

}  // namespace
}  // namespace qv::test
