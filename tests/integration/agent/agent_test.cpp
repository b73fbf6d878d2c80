/*
 * Drives a running agent from outside, over HTTP and WebSocket, and reads its log. Each test
 * builds an AgentProcess with the environment it needs, starts it, and then talks to the port the
 * agent reports. The expected proof and the stream tokens are computed here with the
 * agent_protocol functions from the agent's own token, so test and agent must agree on their
 * format. Calls through the agent object are expected to pass the credential check, while the free
 * function request shows what happens without the right credential.
 */
#include "qv/agent_protocol.hpp"
#include "support/agent_process.hpp"
#include "support/file_limit.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <thread>

namespace qv::test {
namespace {

namespace json = boost::json;
using boost::beast::http::verb;

TEST(AgentStartTest, RefusesMissingOrWeakCredentials) {
  const struct {
    Headers env;
    const char* message;
  } cases[] = {
      {{{"AGENT_TOKEN", ""}}, "Missing required env var AGENT_TOKEN"},
      {{{"AGENT_TOKEN", "short-token"}, {"NODE_ENV", "production"}},
       "AGENT_TOKEN is weak — set a strong random value (e.g. `openssl rand -hex 32`)."},
      {{{"AGENT_TOKEN", "CHANGEME"}, {"NODE_ENV", "production"}},
       "AGENT_TOKEN is weak — set a strong random value (e.g. `openssl rand -hex 32`)."},
  };
  // The agent must fail to start and also say why, so the log is searched after start() has
  // thrown. The empty token is refused in a case that sets no NODE_ENV, while both weak ones set
  // production.
  for (const auto& c : cases) {
    AgentProcess agent(c.env);
    EXPECT_THROW(agent.start(), std::runtime_error);
    EXPECT_NE(agent.log().find(c.message), std::string::npos) << agent.log();
  }
  // Outside production a short credential is accepted.
  AgentProcess relaxed(Headers{{"AGENT_TOKEN", "short-token"}});
  EXPECT_NO_THROW(relaxed.start());
}

// The agent raises its soft limit of open files: idle connections past 1,024 must not stop it
// from serving the program.
TEST(AgentStartTest, AThousandIdleConnectionsLeaveTheApiServing) {
  AgentProcess agent;
  {
    // The agent inherits the lowered limit because it starts inside this block. The block ends
    // before the connections are opened, since this process needs a descriptor for each of the
    // 1,100 too.
    SoftFileLimit lowered(1024);
    if (lowered.hard() < 4096) GTEST_SKIP() << "the hard limit of open files is below 4096";
    agent.start();
  }
  const IdleConnections idle(agent.port(), 1100);
  ASSERT_EQ(idle.size(), 1100u);
  // A TCP connect can succeed while the connection still waits in the listen queue, so the agent
  // gets time to accept them and use up descriptors before it is asked for anything.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(agent.get("/local/transport").status, 200u) << agent.log();
}

TEST(AgentApiTest, LocalRoutesOverHttp) {
  AgentProcess agent(Headers{{"QUORVELIN_LOCAL_TRANSPORT", "udp"}});
  agent.start();
  const std::string nonce(64, 'e');
  auto proof = request(agent.port(), verb::get, "/local/identity/" + nonce);
  EXPECT_EQ(proof.status, 200u);
  EXPECT_EQ(proof.body, agent_protocol::identityProof(agent.token(), nonce));
  EXPECT_EQ(agent.get("/local/transport").body, R"({"mode":"udp"})");

  // Nothing but the exemptions passes without the credential, not even an unknown path.
  for (std::string target : {"/local/catalog", "/projects/x/state", "/nowhere", "/health?x=1"}) {
    // The /health target carries a query string, and in that form it needs the credential like the
    // rest. It also puts a question mark into a request whose log line is checked below.
    auto reply = request(agent.port(), verb::get, target, {}, {{"Authorization", "Bearer wrong"}});
    EXPECT_EQ(reply.status, 401u) << target;
    EXPECT_EQ(reply.body, R"({"error":"unauthorized"})");
  }

  auto catalog = agent.get("/local/catalog");
  ASSERT_EQ(catalog.status, 200u);
  ASSERT_TRUE(catalog.json().is_array());
  EXPECT_EQ(catalog.json().as_array().size(), 30u);  // this machine is x86-64

  auto resolved =
      agent.postJson("/local/resolve", {{"key", "nope"}, {"values", json::object{}}, {"publicPort", 8080}});
  EXPECT_EQ(resolved.status, 400u);
  EXPECT_EQ(resolved.body, R"({"error":"This template is unavailable on this machine."})");
  auto malformed = agent.post("/local/resolve", "{");
  EXPECT_EQ(malformed.status, 400u);
  // Two MiB of spaces is not valid JSON either, so a 413 instead of a 400 shows that the size
  // decides before the parser does.
  auto oversized = agent.post("/local/resolve", std::string(2 * 1024 * 1024, ' '));
  EXPECT_EQ(oversized.status, 413u);

  // Request logs are JSON lines on standard output, without query strings.
  agent.stop();
  std::istringstream lines(agent.log());
  int requests = 0;
  for (std::string line; std::getline(lines, line);) {
    auto value = json::parse(line);
    ASSERT_TRUE(value.is_object()) << line;
    if (value.as_object().contains("path")) {
      ++requests;
      EXPECT_EQ(std::string(value.at("path").as_string()).find('?'), std::string::npos);
    }
  }
  // Ten requests are sent above; the lower bound keeps the loop from passing on a log without
  // request lines.
  EXPECT_GE(requests, 5);
}

struct Closed {
  int code = 0;
  std::string reason;
};

// Opens a stream and reads until the agent closes it.
Closed closeOf(std::uint16_t port, const std::string& target) {
  Closed closed;
  Runtime runtime;
  runtime.run([&]() -> awaitable<int> {
    http::HttpClient client;
    auto ws = co_await client.connectWebSocket("ws://127.0.0.1:" + std::to_string(port) + target);
    // Messages are dropped. The close code is read only after read() has come back empty, when the
    // stream has ended.
    while (co_await ws->read()) {
    }
    std::tie(closed.code, closed.reason) = ws->closeReason();
    co_return 0;
  });
  return closed;
}

TEST(AgentApiTest, StreamsCheckTheirTokens) {
  AgentProcess agent;
  agent.start();
  // Each token is wrong in one respect: this one has the right key but is meant for logs and is
  // tried on the terminal, the next names the right stream but is minted with another key.
  const auto logsToken = agent_protocol::mintStreamToken(agent.token(), {"logs", "p", "u", {}});
  const auto otherKey = agent_protocol::mintStreamToken(std::string(64, 'f'), {"stats", "p", "u", {}});
  const struct {
    std::string target;
    int code;
    const char* reason;
  } cases[] = {
      {"/ws/logs", 4401, "missing token"},
      {"/ws/terminal?token=", 4401, "missing token"},
      {"/ws/terminal?token=" + logsToken, 4401, "invalid token"},
      {"/ws/stats?token=" + otherKey, 4401, "invalid token"},
      {"/ws/stats?token=garbage", 4401, "invalid token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto closed = closeOf(agent.port(), c.target);
    EXPECT_EQ(closed.code, c.code);
    EXPECT_EQ(closed.reason, c.reason);
  }
}

}  // namespace
}  // namespace qv::test
