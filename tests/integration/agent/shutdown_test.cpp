// SIGTERM stops the agent gracefully: a request in flight still gets its whole answer, an open
// stream is closed with "going away", and the process exits 0.
#include "integration/raw_http.hpp"
#include "qv/agent_protocol.hpp"
#include "qv/crypto.hpp"
#include "support/agent_process.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <future>

namespace qv::test {
namespace {

namespace json = boost::json;

// GoogleTest builds a new fixture for every test, so each test starts and stops an agent process
// of its own.
class AgentShutdownTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* socket = std::getenv("DOCKER_SOCKET");
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against an
    // agent that was not started. TearDown still runs and prints the log.
    if (!socket || !*socket) GTEST_FAIL() << "test services are not running (scripts/test-services start)";
    agent_.start();
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << "agent output:\n" << agent_.log();
  }

  AgentProcess agent_;
};

TEST_F(AgentShutdownTest, RequestInFlightIsAnsweredThenExitsZero) {
  const std::string id = "sd" + crypto::randomToken().substr(0, 10);
  const std::string head = "POST /projects/" + id +
                           "/stop HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + agent_.token() +
                           "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n";
  RawConnection slow(agent_.port());
  // Content-Length promises 2 bytes and only "{" is sent, so the request is still incomplete when
  // SIGTERM arrives. The second byte follows about 300 ms after the signal.
  slow.send(head + "{");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The stop runs on another thread because this one still has to send the last byte and read the
  // answer while the agent is ending.
  auto exit = std::async(std::launch::async, [this] { return agent_.stop(SIGTERM); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  slow.send("}");
  const std::string reply = slow.readToEnd();
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200")) << reply;
  EXPECT_NE(reply.find(R"({"ok":true})"), std::string::npos) << reply;
  EXPECT_EQ(exit.get(), 0);
}

TEST_F(AgentShutdownTest, OpenStreamIsClosedAsGoingAwayThenExitsZero) {
  const std::string id = "sd" + crypto::randomToken().substr(0, 10);
  json::object spec{{"id", id},
                    {"image", "busybox:stable"},
                    {"cpuLimit", 0.5},
                    {"memLimitMb", 64},
                    {"command", json::array{"sh", "-c", "echo ready; sleep 100000"}}};
  ASSERT_EQ(agent_.postJson("/projects", spec).status, 201u);
  const auto token = agent_protocol::mintStreamToken(agent_.token(), {"logs", id, "user-1", {}});
  std::string seen;
  std::pair<int, std::string> closed;
  int code = -1;
  Runtime runtime;
  runtime.run([&]() -> awaitable<int> {
    http::HttpClient client;
    auto ws = co_await client.connectWebSocket("ws://127.0.0.1:" + std::to_string(agent_.port()) +
                                               "/ws/logs?token=" + token);
    // Waiting for the container's own output proves that the stream is live before the signal is
    // sent. An ended stream leaves the loop too, and the check on "ready" below then fails.
    while (seen.find("ready") == std::string::npos) {
      auto message = co_await ws->read();
      if (!message) break;
      seen += *message;
    }
    auto exit = std::async(std::launch::async, [this] { return agent_.stop(SIGTERM); });
    // Draining until read() yields nothing brings the stream to its end, and only then is the
    // close reason taken. exit.get() blocks the thread, so it comes last.
    while (co_await ws->read()) {
    }
    closed = ws->closeReason();
    code = exit.get();
    co_return 0;
  });
  EXPECT_NE(seen.find("ready"), std::string::npos);
  // 1001 is the WebSocket status code for "going away".
  EXPECT_EQ(closed.first, 1001);
  EXPECT_EQ(code, 0);
  // The next agent removes the project again.
  AgentProcess next;
  next.start();
  next.del("/projects/" + id);
}

}  // namespace
}  // namespace qv::test
