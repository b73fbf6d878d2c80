// The dashboard's streams end to end: the controller executable, the real project agent behind a
// counting relay on the workload port, and a project container on the suite's own engine.
// Needs the suite's network namespace (scripts/test-services run), where 18742 is ours alone.
#include "qv/crypto.hpp"
#include "qv/deadline.hpp"
#include "qv/http_client.hpp"
#include "qv/process.hpp"
#include "qv/sqlite.hpp"
#include "support/agent_process.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <iostream>
#include <sstream>
#include <thread>

namespace qv::test {
namespace {

namespace json = boost::json;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// The test never passes this port to the controller, so it has to equal the one the controller
// dials for its workloads.
constexpr std::uint16_t kWorkloadPort = 18742;

// Forwards 127.0.0.1:18742 to the agent's own port, counting the statistics streams opened.
class CountingRelay {
 public:
  // The acceptor binds here, so a port already in use throws from the constructor before the
  // thread exists.
  explicit CountingRelay(std::uint16_t target)
      : target_(target), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), kWorkloadPort}) {
    asio::co_spawn(io_, accept(this), asio::detached);
    // Started after the accept loop is queued: with no work, run() would return at once and
    // nothing would be relayed.
    thread_ = std::thread([this] { io_.run(); });
  }
  // The accept loop keeps the context busy, so join() would hang without the stop() before it.
  ~CountingRelay() {
    io_.stop();
    thread_.join();
  }
  int statsStreams() const { return stats_.load(); }

 private:
  // Carries one direction of a connection; two of these share the sockets, which live until both
  // have finished. A null counter marks the agent's replies, which are not inspected.
  static awaitable<void> pipe(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to,
                              CountingRelay* counter) {
    std::array<char, 16384> buffer{};
    bool first = counter != nullptr;
    for (;;) {
      auto [rec, n] = co_await from->async_read_some(asio::buffer(buffer), asio::as_tuple(use_awaitable));
      if (rec) break;
      // Looks at the first chunk alone, so the request line must start the connection. Later bytes
      // that happen to look like a request are not counted.
      if (first && std::string_view(buffer.data(), n).starts_with("GET /ws/stats")) ++counter->stats_;
      first = false;
      auto [wec, m] =
          co_await asio::async_write(*to, asio::buffer(buffer.data(), n), asio::as_tuple(use_awaitable));
      if (wec) break;
    }
    boost::system::error_code ec;
    // Passes on the end of one direction and leaves the other open for data still under way. The
    // error is ignored because the peer may already be gone.
    to->shutdown(tcp::socket::shutdown_send, ec);
  }

  static awaitable<void> accept(CountingRelay* self) {
    for (;;) {
      auto [ec, socket] = co_await self->acceptor_.async_accept(asio::as_tuple(use_awaitable));
      if (ec) co_return;
      auto client = std::make_shared<tcp::socket>(std::move(socket));
      auto agent = std::make_shared<tcp::socket>(self->io_);
      auto [cec] = co_await agent->async_connect({asio::ip::make_address("127.0.0.1"), self->target_},
                                                 asio::as_tuple(use_awaitable));
      // With the agent down, dropping the client socket closes that connection while the relay
      // keeps accepting. The last part of the test relies on this.
      if (cec) continue;
      asio::co_spawn(self->io_, pipe(client, agent, self), asio::detached);
      asio::co_spawn(self->io_, pipe(agent, client, nullptr), asio::detached);
    }
  }

  std::uint16_t target_;
  // Declared before the acceptor, which is built on it and must be destroyed first.
  asio::io_context io_;
  tcp::acceptor acceptor_;
  // Written on the relay's thread and read on the test's.
  std::atomic<int> stats_{0};
  std::thread thread_;
};

struct Browser {
  std::uint16_t port;
  std::string project;
  std::string token;
};

// The token goes as the first message and no answer is awaited, so a refusal shows up in the
// caller's later reads.
awaitable<std::unique_ptr<http::WebSocketClient>> openStream(http::HttpClient& client, const Browser& b,
                                                             std::string scope) {
  auto ws = co_await client.connectWebSocket("ws://127.0.0.1:" + std::to_string(b.port) + "/api/stream/" +
                                             b.project + "/" + scope);
  co_await ws->writeText(b.token);
  co_return ws;
}

// Messages until one contains `needle`, the stream closes or `limit` passes; all of them joined.
awaitable<std::string> readUntil(http::WebSocketClient* ws, std::string needle, std::chrono::seconds limit,
                                 bool* sawClose = nullptr) {
  std::string seen;
  const auto until = Clock::now() + limit;
  // The search runs over the joined text, so a needle split between two messages is still found.
  while (seen.find(needle) == std::string::npos && Clock::now() < until) {
    // Two layers of empty: no outer value means the time ran out, an empty inner one that the
    // stream ended. Each read gets what is left of the whole limit, not a fresh one.
    auto got = co_await withinLimit(ws->read(), until - Clock::now());
    // A read cancelled at the limit ends as a closed one would: the time tells them apart.
    if (!got || (!*got && Clock::now() >= until)) break;
    if (!*got) {
      if (sawClose) *sawClose = true;
      break;
    }
    seen += **got;
  }
  co_return seen;
}

// Filled in by the coroutines and checked by the test afterwards, since ASSERT macros return
// plainly, which a coroutine cannot do.
struct Outcome {
  std::string terminal, logs, typedLogs;
  std::vector<std::string> first, second;
  bool logsClosedAfterSignOut = false;
  bool closedWhenEngineStopped = false;
};

// Two dashboards' worth of streams on one project, in the order a user would open them.
awaitable<void> useStreams(Browser b, Outcome* out) {
  http::HttpClient client;
  // Opened ahead of the terminal, so the log stream has been requested before any command causes a
  // request.
  auto logs = co_await openStream(client, b, "logs");
  auto terminal = co_await openStream(client, b, "terminal");
  co_await terminal->writeText(R"({"t":"resize","cols":120,"rows":40})");
  // The site logs each request as "response:<status>"; /ok exists, /missing does not.
  co_await terminal->writeText(
      R"({"t":"input","d":"echo hi > /tmp/ok; wget -q -O /dev/null http://127.0.0.1:8080/missing; echo sum-$((40+2))\n"})");
  // The terminal may echo the typed text, but that reads sum-$((40+2)); sum-42 appears once the
  // shell has evaluated it, after the wget before it.
  out->terminal = co_await readUntil(terminal.get(), "sum-42", std::chrono::seconds(30));
  out->logs = co_await readUntil(logs.get(), "response:404", std::chrono::seconds(30));
  // Typed into the log view, a command must not run: no 200 may show before the next 404.
  co_await logs->writeText(R"({"t":"input","d":"wget -q -O /dev/null http://127.0.0.1:8080/ok\n"})");
  // The first command created /ok, so the text typed into the log view would have logged a 200 had
  // it run.
  co_await terminal->writeText(R"({"t":"input","d":"wget -q -O /dev/null http://127.0.0.1:8080/missing\n"})");
  out->typedLogs = co_await readUntil(logs.get(), "response:404", std::chrono::seconds(30));
  co_await terminal->close();

  auto stats1 = co_await openStream(client, b, "stats");
  auto stats2 = co_await openStream(client, b, "stats");
  // The second joined a moment later: its samples are a run of the first one's.
  for (int i = 0; i < 2; ++i) {
    // A timeout or close adds nothing, so the test sees it as too few samples.
    auto got = co_await withinLimit(stats2->read(), std::chrono::seconds(20));
    if (got && *got) out->second.push_back(**got);
  }
  for (int i = 0; i < 3; ++i) {
    auto got = co_await withinLimit(stats1->read(), std::chrono::seconds(20));
    if (got && *got) out->first.push_back(**got);
  }
  co_await stats1->close();
  co_await stats2->close();

  // Signing out elsewhere ends the open log stream at the next check.
  http::ClientRequest logout;
  logout.method = boost::beast::http::verb::post;
  logout.url = "http://127.0.0.1:" + std::to_string(b.port) + "/api/logout";
  logout.headers = {{"Authorization", "Bearer " + b.token}, {"Content-Type", "application/json"}};
  logout.body = "{}";
  co_await client.send(std::move(logout));
  // The needle is not expected in the logs, so the wait lasts until the stream closes or 17
  // seconds pass, and only a close sets the flag.
  co_await readUntil(logs.get(), "\x01never", std::chrono::seconds(17), &out->logsClosedAfterSignOut);
}

awaitable<void> openWithEngineStopped(Browser b, Outcome* out) {
  http::HttpClient client;
  auto ws = co_await openStream(client, b, "logs");
  co_await readUntil(ws.get(), "\x01never", std::chrono::seconds(3), &out->closedWhenEngineStopped);
}

awaitable<int> asMain(awaitable<void> body) {
  co_await std::move(body);
  co_return 0;
}

// The body is called inside run(), and the coroutines take their arguments by value, so they do
// not depend on the lambda that created them.
template <class F>
void drive(F body) {
  Runtime runtime;
  runtime.run([body] { return asMain(body()); });
}

// A ready busybox project on the agent, recorded as the owner's in the controller; its id.
std::string readyProject(const Controller& c, const AgentProcess& agent) {
  const std::string id = "st" + crypto::randomToken().substr(0, 10);
  json::object spec{{"id", id},
                    {"image", "busybox:stable"},
                    {"command", json::array{"httpd", "-f", "-v", "-p", "8080", "-h", "/tmp"}},
                    {"cpuLimit", 0.5},
                    {"memLimitMb", 128}};
  EXPECT_EQ(agent.postJson("/projects", spec).status, 201u) << agent.log();
  bool ready = false;
  for (int i = 0; i < 300 && !ready; ++i) {
    ready = agent.get("/projects/" + id + "/state").json().at("ready").as_bool();
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_TRUE(ready) << agent.log();
  {
    auto db = db::Connection::open(c.dir() / "local.sqlite3");
    db.run(
        "INSERT INTO projects(id,user,name,preset,spec,root,memory,storage,status) "
        "SELECT ?1,id,'site','custom',x'7b7d','/srv',128,1024,'running' FROM users WHERE role='owner'",
        id);
  }
  return id;
}

TEST(StreamsWithAgent, TerminalLogsAndSharedStatisticsThroughTheDashboard) {
  if (!std::getenv("QV_NETNS"))
    GTEST_SKIP() << "needs the suite's network namespace (scripts/test-services run)";
  Controller c;
  const std::string owner = c.createOwner();
  AgentProcess agent({{"AGENT_TOKEN", readFile(c.dir() / "agent.key")}});
  CountingRelay relay(agent.port());
  agent.start();
  const std::string id = readyProject(c, agent);
  ASSERT_FALSE(HasFailure());

  Outcome out;
  const Browser browser{c.port(), id, owner};
  EXPECT_NO_THROW(drive([browser, &out] { return useStreams(browser, &out); }));
  EXPECT_NE(out.terminal.find("sum-42"), std::string::npos) << out.terminal;
  EXPECT_NE(out.logs.find("response:404"), std::string::npos) << out.logs;
  EXPECT_NE(out.typedLogs.find("response:404"), std::string::npos) << out.typedLogs;
  EXPECT_EQ(out.typedLogs.find("response:200"), std::string::npos) << out.typedLogs;
  ASSERT_EQ(out.first.size(), 3u);
  ASSERT_EQ(out.second.size(), 2u);
  const auto at = std::find(out.first.begin(), out.first.end(), out.second[0]);
  ASSERT_NE(at, out.first.end());
  ASSERT_NE(at + 1, out.first.end());
  EXPECT_EQ(*(at + 1), out.second[1]);
  EXPECT_NE(out.first[0].find("memUsed"), std::string::npos) << out.first[0];
  EXPECT_EQ(relay.statsStreams(), 1);
  EXPECT_TRUE(out.logsClosedAfterSignOut);

  // With the engine stopped, a stream ends right after its first message.
  agent.del("/projects/" + id);
  agent.stop();
  const Reply login =
      c.postJson("/api/login", json::object{{"username", "owner"}, {"password", "correct horse battery"}});
  ASSERT_EQ(login.status, 200u) << login.body;
  const Browser again{c.port(), id, std::string(login.json().at("token").as_string())};
  drive([again, &out] { return openWithEngineStopped(again, &out); });
  EXPECT_TRUE(out.closedWhenEngineStopped);
  if (HasFailure()) std::cerr << "agent output:\n" << agent.log();
}

// Consoles that end without `exit`: a close frame, and a connection that just drops. Each runs a
// long command in its shell, as a user leaving a console would.
awaitable<void> leaveConsoles(Browser b, int count) {
  http::HttpClient client;
  for (int i = 0; i < count; ++i) {
    auto terminal = co_await openStream(client, b, "terminal");
    co_await terminal->writeText(R"({"t":"input","d":"sleep 600 & echo started-$((20+1))\n"})");
    co_await readUntil(terminal.get(), "started-21", std::chrono::seconds(20));
    if (i % 2 == 0) co_await terminal->close();
    // the odd ones are dropped with the client at the end of the loop body
  }
}

// The processes in the project's container other than its workload, as `ps` lists them.
std::vector<std::string> consoleProcesses(const std::string& id) {
  const auto top = process::run({.program = "docker",
                                 .args = {"-H", "unix://" + std::string(std::getenv("DOCKER_SOCKET")), "top",
                                          "qv-" + id, "-o", "pid,args"}});
  std::vector<std::string> left;
  std::istringstream lines(top.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("sleep 600") != std::string::npos || line.find(" sh") != std::string::npos ||
        line.find("bash") != std::string::npos)
      left.push_back(line);
  }
  return left;
}

TEST(StreamsWithAgent, ConsolesClosedWithoutExitEndTheirShells) {
  if (!std::getenv("QV_NETNS") || !std::getenv("DOCKER_SOCKET"))
    GTEST_SKIP() << "needs the suite's network namespace (scripts/test-services run)";
  Controller c;
  const std::string owner = c.createOwner();
  AgentProcess agent({{"AGENT_TOKEN", readFile(c.dir() / "agent.key")}, {"AGENT_PORT", "18742"}});
  agent.start();
  const std::string id = readyProject(c, agent);
  ASSERT_FALSE(HasFailure());
  const Browser browser{c.port(), id, owner};
  drive([browser] { return leaveConsoles(browser, 6); });
  std::vector<std::string> left = consoleProcesses(id);
  for (int i = 0; i < 50 && !left.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    left = consoleProcesses(id);
  }
  EXPECT_TRUE(left.empty()) << left.size() << " console processes left, the first: " << left.front();
  agent.del("/projects/" + id);
  if (HasFailure()) std::cerr << "agent output:\n" << agent.log();
}

}  // namespace
}  // namespace qv::test
