// The controller and the real project agent on the workload port, inside the suite's own
// network namespace (scripts/test-services run), where 127.0.0.1:18742 is ours alone.
#include "integration/harness.hpp"
#include "qv/process.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace qv::test {
namespace {

namespace json = boost::json;

// The agent in development mode with the controller's credential, on the workload port.
class Agent {
 public:
  Agent(const std::string& credential, const fs::path& dir) {
    const char* socket = std::getenv("DOCKER_SOCKET");
    process::Options options{.program = QV_AGENT_BINARY,
                             .env = {{"AGENT_TOKEN", credential},
                                     {"AGENT_PORT", "18742"},
                                     {"AGENT_HOST", "127.0.0.1"},
                                     {"QUORVELIN_EDITION", "local"},
                                     {"QUORVELIN_LOCAL_TRANSPORT", "none"},
                                     {"PUBLIC_BIND_IP", "127.0.0.1"},
                                     {"WORKLOAD_NETWORK", "qv-test-workloads"},
                                     {"AGENT_STATE_DIR", (dir / "state").string()},
                                     {"BACKUPS_DIR", (dir / "backups").string()},
                                     {"WORKLOAD_STORAGE_ROOT", (dir / "storage").string()},
                                     {"DOCKER_SOCKET", socket ? socket : ""}}};
    options.stdoutMode = process::Output::AppendToFile;
    options.stderrMode = process::Output::AppendToFile;
    options.stdoutFile = options.stderrFile = dir / "agent.log";
    pid_ = process::spawn(options).pid();
    for (int i = 0; i < 500; ++i) {
      try {
        if (request(18742, boost::beast::http::verb::get, "/health").status == 200) return;
      } catch (const std::exception&) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    throw std::runtime_error("agent did not start: " + readFile(dir / "agent.log"));
  }
  ~Agent() { stop(); }
  void stop() {
    if (pid_ < 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  int pid_ = -1;
};

json::object overviewOf(const Controller& c, const std::string& token) {
  return c.get("/api/overview", bearer(token)).json().as_object();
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

TEST(RuntimeWithAgent, QuickCheckThenResumeAfterRestartAndRepairWhenTheAgentIsGone) {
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
  TempDir agentDir;
  std::optional<Agent> agent(std::in_place, readFile(c.dir() / "agent.key"), agentDir.path());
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
  agent->stop();
  c.restart();
  statesUntilSettled(c, owner, &last);
  EXPECT_EQ(last.at("runtime"), "error") << last;
  EXPECT_EQ(last.at("step"), "This build does not include the runtime installer.");
}

}  // namespace
}  // namespace qv::test
