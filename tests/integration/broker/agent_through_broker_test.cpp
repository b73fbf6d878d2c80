// The agent of a hosted node: its engine and its node controller are the broker's socket, and
// a project's whole life runs through the broker's checks.
#include "qv/process.hpp"
#include "support/agent_process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>
#include <fstream>
#include <iostream>
#include <thread>

namespace qv::test {
namespace {

namespace json = boost::json;

// Starts a broker in front of the test engine and then an agent that knows only the broker's
// socket, so each engine call the agent makes has to pass the broker. TearDown takes them down in
// reverse.
class AgentThroughBroker : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* engine = std::getenv("DOCKER_SOCKET");
    if (!engine || !*engine) GTEST_FAIL() << "test services are not running (scripts/test-services start)";
    socket_ = (dir_.path() / "control.sock").string();
    process::Options options{.program = QV_AGENT_BINARY, .args = {"broker"}};
    // The broker alone gets the real engine socket. Storage sits in the test's own directory.
    options.env = {{"DOCKER_SOCKET", engine},
                   {"BROKER_SOCKET", socket_},
                   {"PUBLIC_BIND_IP", "127.0.0.1"},
                   {"WORKLOAD_NETWORK", "qv-test-workloads"},
                   {"CONTAINER_STORAGE_SIZE", "none"},
                   {"HELPER_IMAGE", "busybox:stable"},
                   {"WORKLOAD_STORAGE_ROOT", (dir_.path() / "storage").string()}};
    options.stdoutMode = options.stderrMode = process::Output::AppendToFile;
    options.stdoutFile = options.stderrFile = dir_.path() / "broker.log";
    // Only the pid is kept, so TearDown signals and reaps the process itself.
    broker_ = process::spawn(options).pid();
    // Waits at most 200 times 50 ms, about 10 seconds, for the socket file, because the agent
    // connects to it next.
    for (int i = 0; i < 200 && !std::filesystem::exists(socket_); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Both settings name the same socket: the broker answers as the engine and as the node
    // controller.
    agent_ =
        std::make_unique<AgentProcess>(Headers{{"DOCKER_SOCKET", socket_}, {"NODE_CONTROL_SOCKET", socket_}});
    agent_->start();
  }
  void TearDown() override {
    if (HasFailure()) {
      std::ifstream log(dir_.path() / "broker.log");
      std::cerr << "agent output:\n"
                << agent_->log() << "\nbroker output:\n"
                << std::string(std::istreambuf_iterator<char>(log), {});
    }
    // Removes the project if a failed test left it behind. This needs the agent and the broker
    // still running, and the reply is ignored because a passing test has already deleted it.
    if (agent_) agent_->del("/projects/" + id_);
    // The agent goes before the broker it talks to.
    agent_.reset();
    ::kill(broker_, SIGTERM);
    ::waitpid(broker_, nullptr, 0);
  }

  qv::testing::TempDir dir_;
  std::string socket_;
  int broker_ = -1;
  std::unique_ptr<AgentProcess> agent_;
  std::string id_ = "i37life";
};

TEST_F(AgentThroughBroker, ProjectLifecycle) {
  // The long sleep keeps the container's process alive, so stop and restart act on something that
  // runs.
  json::object spec{
      {"id", id_},         {"image", "busybox:stable"}, {"cpuLimit", 0.5},
      {"memLimitMb", 128}, {"startStopped", true},      {"command", json::array{"sleep", "100000"}}};
  auto created = agent_->postJson("/projects", spec);
  // Every later step needs the project, so a failed create ends the test here.
  ASSERT_EQ(created.status, 201u) << created.body;
  // The order matters: restart meets a running project and leaves it running for the state and
  // file steps.
  for (const char* action : {"start", "stop", "start", "restart"}) {
    auto reply = agent_->post("/projects/" + id_ + "/" + action, "");
    EXPECT_EQ(reply.status, 200u) << action << ": " << reply.body;
  }
  auto state = agent_->get("/projects/" + id_ + "/state");
  EXPECT_EQ(state.status, 200u) << state.body;

  // Files: written and read back through the broker's archive and exec checks.
  const std::string files = "/projects/" + id_ + "/files";
  auto wrote =
      agent_->post(files + "/content?path=notes.txt", "through the broker\n", "application/octet-stream");
  EXPECT_EQ(wrote.status, 200u) << wrote.body;
  auto read = agent_->get(files + "/content?path=notes.txt");
  EXPECT_EQ(read.status, 200u) << read.body;
  EXPECT_NE(read.body.find("through the broker"), std::string::npos) << read.body;
  // An empty path lists the project's top directory, where notes.txt was written.
  auto listed = agent_->get(files + "/list?path=");
  EXPECT_NE(listed.body.find("notes.txt"), std::string::npos) << listed.body;

  // A backup of the stopped project, then its removal.
  EXPECT_EQ(agent_->post("/projects/" + id_ + "/stop", "").status, 200u);
  auto backup = agent_->postJson("/projects/" + id_ + "/backups", json::object{{"backupId", "b-1"}});
  EXPECT_EQ(backup.status, 200u) << backup.body;
  EXPECT_EQ(agent_->del("/projects/" + id_ + "/backups/b-1").status, 200u);
  EXPECT_EQ(agent_->del("/projects/" + id_).status, 200u);
  // The state route still answers for a removed project, so the check reads its `exists` field and
  // not the status.
  EXPECT_FALSE(agent_->get("/projects/" + id_ + "/state").json().at("exists").as_bool());
}

}  // namespace
}  // namespace qv::test
