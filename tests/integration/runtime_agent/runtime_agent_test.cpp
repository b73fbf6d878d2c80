// The controller and the real project agent on the workload port, inside the suite's own
// network namespace (scripts/test-services run), where 127.0.0.1:18742 is ours alone.
#include "integration/harness.hpp"
#include "support/agent_process.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

namespace qv::test {
namespace {

namespace json = boost::json;

// The agent in development mode with the controller's credential, on the workload port.
std::unique_ptr<AgentProcess> workloadAgent(const std::string& credential, Headers env = {}) {
  env.emplace_back("AGENT_TOKEN", credential);
  env.emplace_back("AGENT_PORT", "18742");
  auto agent = std::make_unique<AgentProcess>(std::move(env));
  agent->start();
  return agent;
}

json::object overviewOf(const Controller& c, const std::string& token) {
  return c.get("/api/overview", bearer(token)).json().as_object();
}

// The overview once its runtime has left `state`, asked every 50 ms for up to a minute.
json::object overviewAfter(const Controller& c, const std::string& token, const char* state) {
  for (int i = 0; i < 1200 && overviewOf(c, token).at("runtime") == state; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return overviewOf(c, token);
}

// Every state the overview showed until the runtime left "installing".
std::vector<std::string> statesUntilSettled(const Controller& c, const std::string& token,
                                            json::object* last) {
  std::vector<std::string> seen;
  for (int i = 0; i < 600; ++i) {
    *last = overviewOf(c, token);
    const std::string state(last->at("runtime").as_string());
    if (seen.empty() || seen.back() != state) seen.push_back(state);
    if (state != "installing") return seen;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ADD_FAILURE() << "the runtime stayed installing";
  return seen;
}

TEST(RuntimeWithAgent, QuickCheckThenResumeAfterRestartRepairAndFollowTheAgentGoingAndComingBack) {
  if (!std::getenv("QV_NETNS"))
    GTEST_SKIP() << "needs the suite's network namespace (scripts/test-services run)";
  Controller c(Headers{{"QUORVELIN_LOCAL_TRANSIENT", "1"}});
  std::string owner = c.createOwner();
  const json::object form{{"mode", "desktop"}, {"memory", 1024}, {"disk", 10}, {"location", ""}};
  json::object last;
  {
    // A service that takes connections and never answers holds the first run in its identity
    // check for three seconds: a second install meanwhile is refused.
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 18742});
    ASSERT_EQ(c.postJson("/api/install", form, bearer(owner)).status, 200u);
    const Reply second = c.postJson("/api/install", form, bearer(owner));
    EXPECT_EQ(second.status, 400u);
    EXPECT_EQ(second.error(), "Installation is already running.");
    statesUntilSettled(c, owner, &last);
    EXPECT_EQ(last.at("runtime"), "error") << last;
  }

  // An agent that proves itself counts as installed: the run ends ready without an installer.
  auto agent = workloadAgent(readFile(c.dir() / "agent.key"));
  ASSERT_EQ(c.postJson("/api/install", form, bearer(owner)).status, 200u);
  statesUntilSettled(c, owner, &last);
  EXPECT_EQ(last.at("runtime"), "ready") << last;
  EXPECT_EQ(last.at("step"), "Workload engine ready");

  // A restart passes through "installing" and is ready again once the agent answers.
  c.restart();
  const auto afterRestart = statesUntilSettled(c, owner, &last);
  EXPECT_EQ(last.at("runtime"), "ready") << last;
  EXPECT_EQ(last.at("step"), "Workload engine ready");
  EXPECT_LE(afterRestart.size(), 2u);

  // Without the agent the resume runs the whole sequence, which reports its own outcome.
  agent->stop(SIGKILL);
  c.restart();
  statesUntilSettled(c, owner, &last);
  EXPECT_EQ(last.at("runtime"), "error") << last;
  EXPECT_EQ(last.at("step"), "This build does not include the runtime installer.");

  // Once the agent is back, the runtime is ready again with no install request.
  agent = workloadAgent(readFile(c.dir() / "agent.key"));
  for (int i = 0; i < 1200 && overviewOf(c, owner).at("runtime") == "error"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  last = overviewOf(c, owner);
  EXPECT_EQ(last.at("runtime"), "ready") << last;
  EXPECT_EQ(last.at("step"), "Workload engine ready");

  // An agent that goes away while the runtime is ready is not shown as ready, and is again once back.
  agent->stop(SIGKILL);
  for (int i = 0; i < 1200 && overviewOf(c, owner).at("runtime") == "ready"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  last = overviewOf(c, owner);
  EXPECT_EQ(last.at("runtime"), "error") << last;
  EXPECT_EQ(last.at("step"), "The workload agent is not answering.");
  agent = workloadAgent(readFile(c.dir() / "agent.key"));
  for (int i = 0; i < 1200 && overviewOf(c, owner).at("runtime") == "error"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(overviewOf(c, owner).at("runtime"), "ready");
}

// The agent reaches the suite's engine through a link that the test takes away and puts back: the
// engine is gone for the agent alone, and the other tests keep theirs.
TEST(RuntimeWithAgent, AnEngineThatStopsAnsweringShowsAsSuchAndTheRuntimeComesBack) {
  const char* engine = std::getenv("DOCKER_SOCKET");
  if (!std::getenv("QV_NETNS") || !engine)
    GTEST_SKIP() << "needs the suite's network namespace and engine (scripts/test-services run)";
  TempDir links;
  const fs::path socket = links.path() / "docker.sock";
  fs::create_symlink(engine, socket);
  Controller c(Headers{{"QUORVELIN_LOCAL_TRANSIENT", "1"}});
  const std::string owner = c.createOwner();
  auto agent = workloadAgent(readFile(c.dir() / "agent.key"), {{"DOCKER_SOCKET", socket.string()}});
  const json::object form{{"mode", "desktop"}, {"memory", 1024}, {"disk", 10}, {"location", ""}};
  ASSERT_EQ(c.postJson("/api/install", form, bearer(owner)).status, 200u);
  json::object last = overviewAfter(c, owner, "installing");
  ASSERT_EQ(last.at("runtime"), "ready") << last;

  fs::remove(socket);
  last = overviewAfter(c, owner, "ready");
  EXPECT_EQ(last.at("runtime"), "error") << last;
  EXPECT_EQ(last.at("step"), "The workload agent answers, but its container engine does not.");
  const Reply health = request(agent->port(), boost::beast::http::verb::get, "/health");
  EXPECT_EQ(health.status, 503u);
  EXPECT_EQ(health.error(), "The container engine is not answering.");

  fs::create_symlink(engine, socket);
  last = overviewAfter(c, owner, "error");
  EXPECT_EQ(last.at("runtime"), "ready") << last;
  EXPECT_EQ(last.at("step"), "Workload engine ready");
}

}  // namespace
}  // namespace qv::test
