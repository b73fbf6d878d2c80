// A real site published on a LAN of the suite's own: the controller, agent and bridge service in
// the LAN's controller namespace, the engine in the suite's (reached through the loopback
// bridge, as the development runtime does), a client on the LAN fetching the site through the
// publication, and the project's deletion withdrawing it.
#include "integration/projects/projects_harness.hpp"
#include "integration/publications/lan_fixture.hpp"
#include "qv/agent_protocol.hpp"
#include "support/agent_process.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

namespace qv::test {
namespace {

namespace json = boost::json;

// The site's page through the publication, from the client; "" until it answers.
std::string fetchFromLan(const Lan& lan, std::uint16_t port, int attempts) {
  for (int i = 0; i < attempts; ++i) {
    const std::string reply = tcpExchange(lan, kHostV4, port, "GET / HTTP/1.0\r\nHost: site\r\n\r\n");
    if (reply.starts_with("HTTP/1.1 200")) return reply.substr(reply.find("\r\n\r\n") + 4);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return "";
}

// Runs its action when the test leaves, however it leaves.
struct AtExit {
  std::function<void()> f;
  ~AtExit() { f(); }
};

TEST(PublishedSite, AProjectsSiteReachesTheLanAndGoesWithTheProject) {
  const char* engineNs = std::getenv("QV_NETNS");
  if (!engineNs) GTEST_SKIP() << "needs the suite's network namespace (scripts/test-services run)";
  Lan lan;
  Controller c(Headers{{"QUORVELIN_LOCAL_TRANSIENT", "1"}});
  const std::string owner = c.createOwner();
  const std::string credential = readFile(c.dir() / "agent.key");
  TempDir creds;
  std::ofstream(creds.path() / "bridge.key") << agent_protocol::bridgeKey(credential) << "\n";
  process::Options o{
      .program = "python3",
      .args = {std::string(QV_SOURCE_DIR) + "/apps/local/install/udp_bridge.py"},
      .env = {{"CREDENTIALS_DIRECTORY", creds.path().string()}, {"QUORVELIN_BRIDGE_NETNS", engineNs}}};
  o.stdoutMode = process::Output::Discard;
  o.stderrMode = process::Output::Inherit;
  process::Child bridge = process::spawn(o);
  const AtExit stopBridge{[&bridge] {
    bridge.kill(9);
    bridge.wait();
  }};
  AgentProcess agent(
      Headers{{"AGENT_TOKEN", credential}, {"AGENT_PORT", "18742"}, {"QUORVELIN_LOCAL_TRANSPORT", "all"}});
  agent.start();
  configureRuntime(c, owner, 2048, 100);
  // What a failed check leaves would stay on the shared engine.
  const AtExit removeProjects{[&] {
    for (const auto& project : listProjects(c, owner))
      act(c, owner, std::string(project.at("id").as_string()), "delete");
  }};

  const std::string id = mustCreate(c, owner, "published", 1);
  ASSERT_FALSE(id.empty()) << agent.log();
  const json::object project = listed(c, owner, id);
  const auto port = static_cast<std::uint16_t>(project.at("ports").as_array().at(0).at("port").as_int64());
  ASSERT_EQ(act(c, owner, id, "write", {{"path", "index.html"}, {"content", "on the LAN"}}).status, 200u);
  const json::object rule{{"kind", "project"},  {"project", id},     {"target", port},
                          {"listen", 18580},    {"external", 18580}, {"protocol", "tcp"},
                          {"automatic", false}, {"firewall", false}};
  const Reply published = c.postJson("/api/network", rule, bearer(owner));
  ASSERT_EQ(published.status, 200u) << published.body;
  EXPECT_EQ(fetchFromLan(lan, 18580, 200), "on the LAN") << agent.log();

  ASSERT_EQ(act(c, owner, id, "delete").status, 200u);
  EXPECT_TRUE(c.get("/api/network", bearer(owner)).json().at("rules").as_array().empty());
  EXPECT_EQ(tcpExchange(lan, kHostV4, 18580, "GET / HTTP/1.0\r\n\r\n"), "<no connection>");
}

}  // namespace
}  // namespace qv::test
