// The container routes and streams of the agent executable against the suite's own engine.
#include "integration/agent/docker_client_fixture.hpp"
#include "qv/agent_protocol.hpp"
#include "qv/process.hpp"
#include "support/agent_process.hpp"
#include "unit/agent/archive_builders.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <future>
#include <iostream>
#include <sstream>
#include <thread>

namespace qv::test {
namespace {

namespace json = boost::json;
using agent::docker::testing::str;
using agent::docker::testing::sync;

// The first line a TCP service on 127.0.0.1:<port> sends, or "" when nothing answers in time.
std::string greeting(std::uint16_t port) {
  // Each attempt opens a new socket, so a refused connection or one closed before it sent a byte
  // is simply tried again. The pauses add up to about 10 seconds (100 × 100 ms) before the empty
  // string is returned.
  for (int attempt = 0; attempt < 100; ++attempt) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
    if (!ec) {
      std::string line;
      // The buffer can hold more than the first line, so the result is cut at the newline. If the
      // peer closes after sending text without one, `find` gives `npos` and the whole text is
      // returned.
      boost::asio::read_until(socket, boost::asio::dynamic_buffer(line), '\n', ec);
      if (!line.empty()) return line.substr(0, line.find('\n'));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return "";
}

// Gives each test an agent process and a random project id of its own. Requests go through
// `agent_`, while `docker_` talks to the engine directly, so a test can check what the agent did
// without relying on the agent's own answers.
class ProjectRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* socket = std::getenv("DOCKER_SOCKET");
    // GTEST_FAIL returns from SetUp at once; googletest then skips the test body but still runs
    // TearDown, which has to cope with a null `docker_`.
    if (!socket || !*socket) GTEST_FAIL() << "test services are not running (scripts/test-services start)";
    docker_ = agent::docker::connectDocker(socket);
    // The id ends up in container names such as "qv-" + id, so a random part keeps tests that
    // share an engine from colliding.
    id_ = "rt" + crypto::randomToken().substr(0, 10);
    agent_.start();
  }
  void TearDown() override {
    // The agent's output is printed before the delete below, so it ends with what the failed test
    // caused and not with the cleanup.
    if (HasFailure()) std::cerr << "agent output:\n" << agent_.log();
    if (docker_) agent_.del("/projects/" + id_);
  }

  // The smallest project body the tests start from; they add a command, ports or a volume as
  // needed. The limits are checked again later: 0.5 in the usage reply and 128 MB in the stream
  // statistics.
  json::object spec(std::string image) const {
    return {{"id", id_}, {"image", std::move(image)}, {"cpuLimit", 0.5}, {"memLimitMb", 128}};
  }

  json::object state() const { return agent_.get("/projects/" + id_ + "/state").json().as_object(); }

  // Polls the state until `ready` (at most ~60 s under the sanitizers).
  bool waitReady() const {
    for (int i = 0; i < 300; ++i) {
      if (state().at("ready").as_bool()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
  }

  // Signed with the running agent's own token. The stream URLs carry no project id, so the token
  // is what names the project, and the scope matches the last part of the path, as "logs" does for
  // /ws/logs.
  std::string streamToken(const std::string& scope) const {
    return agent_protocol::mintStreamToken(agent_.token(), {scope, id_, "user-1", {}});
  }

  // The SSH test relies on this image greeting with the public key it was given, which shows which
  // sidecar is answering.
  AgentProcess agent_{{{"SSH_SIDECAR_IMAGE", "qv-fixture/ssh:latest"}}};
  std::shared_ptr<agent::docker::Docker> docker_;
  std::string id_;
};

// The agent dies while the old container waits, renamed, for its replacement to become ready;
// its next start puts the old container back under the project's name, running.
TEST_F(ProjectRoutesTest, AgentKilledDuringReconfigurationRestoresTheOldContainerAtStart) {
  auto body = spec("busybox:stable");
  body["command"] = json::array{"sleep", "100000"};
  ASSERT_EQ(agent_.postJson("/projects", body).status, 201u);
  ASSERT_TRUE(waitReady());
  // The replacement takes over the same name, so the engine's id is what tells the old container
  // from the new one after the restart.
  const std::string original = str(sync(docker_->inspectContainer("qv-" + id_)).at("Id"));

  // The changed variable marks the replacement: finding MODE=second at the end would mean the new
  // container had stayed.
  body["env"] = json::object{{"MODE", "second"}};
  // The request has to be in flight while the main thread watches for the rename, so it gets its
  // own thread. The exception is caught inside because one leaving a thread's function would end
  // the whole test program.
  std::thread reconfigure([&] {
    try {
      agent_.postJson("/projects/reconfigure", body);
    } catch (const std::exception&) {
      // the connection dies with the agent
    }
  });
  const std::string retained = "qv-" + id_ + "-previous-running";
  bool seen = false;
  // Inspecting a name that does not exist throws, so an exception means "not yet". The short 10 ms
  // pause is there to catch the retained container while it still waits; 6000 rounds allow about a
  // minute.
  for (int i = 0; i < 6000 && !seen; ++i) {
    try {
      sync(docker_->inspectContainer(retained));
      seen = true;
    } catch (const std::exception&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // SIGKILL cannot be handled, so the agent gets no chance to tidy up and the recovery must come
  // entirely from its next start.
  agent_.stop(SIGKILL);
  // Joined before the assertion: a failing ASSERT returns from the test, and destroying a thread
  // that is still joinable calls std::terminate.
  reconfigure.join();
  ASSERT_TRUE(seen) << "the old container was never retained";

  agent_.start();
  // There is no polling here, so the old container must already be back under its name when
  // `start()` returns.
  json::object info = sync(docker_->inspectContainer("qv-" + id_));
  EXPECT_EQ(str(info.at("Id")), original);
  EXPECT_TRUE(info.at("State").at("Running").as_bool());
  EXPECT_EQ(json::serialize(info.at("Config").at("Env")).find("MODE=second"), std::string::npos);
  EXPECT_THROW(sync(docker_->inspectContainer(retained)), std::exception);
}

TEST_F(ProjectRoutesTest, SshSidecarIsPublishedReplacedAndRemoved) {
  const std::string ssh = "/projects/" + id_ + "/ssh/";
  const std::uint16_t port = freePort();
  // The project does not exist yet, so enabling SSH for it must answer 404.
  EXPECT_EQ(agent_.postJson(ssh + "enable", json::object{{"publicKey", "k1"}, {"port", port}}).status, 404u);
  auto body = spec("busybox:stable");
  body["command"] = json::array{"sleep", "100000"};
  ASSERT_EQ(agent_.postJson("/projects", body).status, 201u);

  // Both rounds use the same port, so the second can succeed only if the first sidecar has given
  // it up. The greeting must then carry the second key, which proves a replacement and not a
  // leftover.
  for (const char* key : {"ssh-ed25519 AAAA first", "ssh-ed25519 AAAA second"}) {
    auto enabled = agent_.postJson(ssh + "enable", json::object{{"publicKey", key}, {"port", port}});
    ASSERT_EQ(enabled.status, 200u) << enabled.body;
    EXPECT_EQ(greeting(port), std::string("SSH-2.0-fixture ") + key);
  }
  json::object sidecar = sync(docker_->inspectContainer("qv-ssh-" + id_));
  // The list is searched as serialized JSON; the quotes in the expected strings make each one
  // match a whole entry and not part of a longer one.
  const std::string env = json::serialize(sidecar.at("Config").at("Env"));
  for (const char* expected : {"\"USER_NAME=quorv\"", "\"PASSWORD_ACCESS=false\"", "\"SUDO_ACCESS=false\""})
    EXPECT_NE(env.find(expected), std::string::npos) << expected;
  EXPECT_EQ(str(sidecar.at("Config").at("Labels").at("quorvelin.role")), "ssh");
  // Unlike the checks above, this one compares for equality with `npos`: the option must be absent
  // from the sidecar.
  EXPECT_EQ(json::serialize(sidecar.at("HostConfig").at("SecurityOpt")).find("no-new-privileges"),
            std::string::npos);
  EXPECT_EQ(str(sidecar.at("Mounts").at(0).at("Destination")), "/data");
  // The host's container listing must leave the sidecar out although it is running at this point.
  auto containers = agent_.get("/host/containers").json().at("containers").as_array();
  EXPECT_EQ(json::serialize(containers).find("qv-ssh-"), std::string::npos);

  // The second round finds nothing left to remove and must still answer 200.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(agent_.post(ssh + "disable", "").status, 200u);
  EXPECT_THROW(sync(docker_->inspectContainer("qv-ssh-" + id_)), std::exception);
  EXPECT_EQ(agent_.postJson(ssh + "enable", json::object{{"publicKey", "k"}, {"port", 0}}).status, 400u);
}

TEST_F(ProjectRoutesTest, StaticSiteServesAFileFromItsVolume) {
  const auto publicPort = freePort();
  auto body = spec("nginx:alpine");
  // `httpPort` is the port inside the container; `ports` maps that same port to the free one on
  // the host, where the page is requested further down.
  body["httpPort"] = 80;
  body["volumePath"] = "/usr/share/nginx/html";
  body["ports"] = json::object{{"80", publicPort}};
  auto created = agent_.postJson("/projects", body);
  ASSERT_EQ(created.status, 201u) << created.body;
  EXPECT_FALSE(str(created.json().at("containerId")).empty());
  ASSERT_TRUE(waitReady()) << json::serialize(state());

  agent::docker::testing::StringSource tar(
      qv::testing::makeArchive({{"hello.txt", "served from the volume\n"}}), 512);
  // The file goes in through the engine while nginx is already running. It lands below
  // `volumePath`, and nginx reads it from disk on request, so no restart is needed.
  sync(docker_->putArchive("qv-" + id_, "/usr/share/nginx/html", tar));
  auto page = request(publicPort, boost::beast::http::verb::get, "/hello.txt");
  EXPECT_EQ(page.status, 200u);
  EXPECT_EQ(page.body, "served from the volume\n");

  auto usage = agent_.get("/projects/" + id_ + "/usage").json().as_object();
  EXPECT_TRUE(usage.contains("diskMb"));
  EXPECT_TRUE(usage.at("startedAt").is_string());
  // The container's own limit, and storage that outside production mode caps nothing.
  EXPECT_EQ(usage.at("cpuLimit"), body.at("cpuLimit")) << usage;
  EXPECT_EQ(usage.at("storageEnforced"), false);
}

// Containers the engine created from `image` between two times (whole seconds), by its events.
int containersCreated(const std::string& image, std::time_t since, std::time_t until) {
  const std::string filters = R"({"type":["container"],"event":["create"]})";
  // With -G, curl moves the encoded pairs into the query string, which keeps the JSON filter
  // intact. The `until` value makes the engine end the event stream; without it curl would go on
  // waiting for new events.
  const auto run = process::run(
      {.program = "curl",
       .args = {"-s", "-G", "--unix-socket", std::getenv("DOCKER_SOCKET"), "--data-urlencode",
                "since=" + std::to_string(since), "--data-urlencode", "until=" + std::to_string(until),
                "--data-urlencode", "filters=" + filters, "http://engine/events"}});
  int count = 0;
  std::istringstream lines(run.out);
  // The engine writes one JSON object per line. Lines that do not parse or have no "from" are
  // skipped, and the image must match exactly, tag included.
  for (std::string line; std::getline(lines, line);) {
    boost::system::error_code ec;
    const json::value event = json::parse(line, ec);
    if (!ec && event.is_object() && event.as_object().if_contains("from") &&
        event.at("from").as_string() == image)
      ++count;
  }
  return count;
}

// A dashboard polling the state, or many readers at once, start one readiness probe between
// them, not one each.
TEST_F(ProjectRoutesTest, ConcurrentStateReadsShareOneReadinessProbe) {
  auto body = spec("busybox:stable");
  // The project runs from the same image that is counted below, so its own creation has to fall
  // before `since`.
  body["command"] = json::array{"httpd", "-f", "-p", "8080", "-h", "/tmp"};
  body["httpPort"] = 8080;
  ASSERT_EQ(agent_.postJson("/projects", body).status, 201u);
  ASSERT_TRUE(waitReady()) << json::serialize(state());
  // The events above fall in earlier seconds, and the last probe's answer has expired.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  const std::time_t since = std::time(nullptr);
  std::vector<std::future<bool>> reads;
  for (int i = 0; i < 200; ++i) {
    // `std::launch::async` gives every read its own thread; under the default policy reads could
    // be deferred and run one after another inside `get()`.
    reads.push_back(std::async(std::launch::async, [this] { return state().at("ready").as_bool(); }));
  }
  int ready = 0;
  for (auto& read : reads) ready += read.get() ? 1 : 0;
  // `std::time` drops the fraction, so one second is added to include the current one: reads that
  // end at 12.7 give 13, not 12.
  const std::time_t until = std::time(nullptr) + 1;
  EXPECT_EQ(ready, 200);
  const int probes = containersCreated("busybox:stable", since, until);
  // The lower bound guards the count itself, since a failed event query would give 0 and pass the
  // upper one. The upper bound leaves room for an answer that expires while the reads are still
  // running.
  EXPECT_GE(probes, 1);
  EXPECT_LE(probes, 10) << "200 reads started " << probes << " probe containers";
}

TEST_F(ProjectRoutesTest, LifecycleIsIdempotentAndStateFollows) {
  auto body = spec("busybox:stable");
  body["command"] = json::array{"sleep", "100000"};
  // The container is created but not started, so the state must report it as existing and not
  // running.
  body["startStopped"] = true;
  ASSERT_EQ(agent_.postJson("/projects", body).status, 201u);
  auto st = state();
  EXPECT_TRUE(st.at("exists").as_bool());
  EXPECT_FALSE(st.at("running").as_bool());

  // Start and stop are each repeated to show that a second call still succeeds. The list ends with
  // a start because the wait below needs a running container.
  for (const char* action : {"start", "start", "restart", "stop", "stop", "start"}) {
    auto reply = agent_.post("/projects/" + id_ + "/" + action, "");
    EXPECT_EQ(reply.status, 200u) << action << ": " << reply.body;
    EXPECT_EQ(reply.body, R"({"ok":true})");
  }
  ASSERT_TRUE(waitReady());
  st = state();
  EXPECT_TRUE(st.at("running").as_bool());
  EXPECT_TRUE(st.at("exitCode").is_null());
  EXPECT_TRUE(st.at("startedAt").is_string());

  EXPECT_EQ(agent_.del("/projects/" + id_).status, 200u);
  // The state route still answers for a deleted project and reports it through `exists`.
  EXPECT_FALSE(state().at("exists").as_bool());
  EXPECT_EQ(agent_.del("/projects/" + id_).status, 200u);  // deleting again is fine
}

TEST_F(ProjectRoutesTest, BadRequestsCreateNothing) {
  // A null `error` means that just the status is checked. It has to be tested before the
  // comparison, as a C string made from a null pointer cannot be compared with text.
  const struct {
    std::string target;
    std::string body;
    unsigned status;
    const char* error;
  } cases[] = {
      {"/projects/" + id_ + "/command", R"({"command":"   "})", 400, "invalid command"},
      {"/projects/" + id_ + "/command", R"({"command":")" + std::string(513, 'x') + "\"}", 400,
       "invalid command"},
      {"/projects/bad_id!/start", "", 400, nullptr},
      {"/projects", R"({"id":"x y","image":"busybox:stable","cpuLimit":1,"memLimitMb":128})", 400, nullptr},
      {"/projects", R"({"id":"ok","image":"busybox:stable","cpuLimit":17,"memLimitMb":128})", 400, nullptr},
      {"/projects", R"({"id":"ok","image":"busybox:stable","cpuLimit":1,"memLimitMb":32})", 400, nullptr},
  };
  for (const auto& c : cases) {
    auto reply = agent_.post(c.target, c.body);
    EXPECT_EQ(reply.status, c.status) << c.target << " " << reply.body;
    if (c.error) {
      EXPECT_EQ(reply.error(), c.error);
    }
  }
  // Covers zero, text that is no number, the first value beyond 16 bits (65536) and a missing
  // parameter.
  for (std::string query : {"port=0", "port=abc", "port=65536", ""}) {
    auto reply = agent_.get("/projects/" + id_ + "/players?" + query);
    EXPECT_EQ(reply.status, 400u) << query;
    EXPECT_EQ(reply.error(), "invalid port");
  }
  // A well-formed port on which nothing listens gets past validation and fails at the connection,
  // hence 503 and not 400.
  auto unreachable = agent_.get("/projects/" + id_ + "/players?port=" + std::to_string(freePort()));
  EXPECT_EQ(unreachable.status, 503u);
  EXPECT_EQ(unreachable.error(), "server unreachable");
  // An image the registry does not have leaves no container behind.
  auto missing = agent_.postJson("/projects", spec("no-such-image:1"));
  EXPECT_GE(missing.status, 400u);
  EXPECT_FALSE(state().at("exists").as_bool());
}

// Runs `body(client)` on a runtime of its own.
template <class Body>
void withStreams(Body body) {
  // The results are used right after this returns, so `run` has to see the coroutine through to
  // its end. Until then `body` lives in this frame, which keeps the references it captured valid.
  // The returned 0 has no meaning.
  Runtime runtime;
  runtime.run([&]() -> awaitable<int> {
    http::HttpClient client;
    co_await body(client);
    co_return 0;
  });
}

// Reads text until `needle` has arrived or the stream ends.
awaitable<std::string> readUntil(http::WebSocketClient& ws, std::string needle, bool wantBinary) {
  std::string seen;
  // The whole text so far is searched each time, because the needle may be split across two
  // messages. If the stream ends first, the partial text is returned and the caller's own check
  // fails with it.
  while (seen.find(needle) == std::string::npos) {
    bool binary = false;
    auto message = co_await ws.read(&binary);
    if (!message) break;
    // EXPECT and not ASSERT, because a failing ASSERT uses a plain `return`, which a coroutine may
    // not contain.
    EXPECT_EQ(binary, wantBinary);
    seen += *message;
  }
  co_return seen;
}

TEST_F(ProjectRoutesTest, StreamsRelayTheTerminalLogsAndStatistics) {
  auto body = spec("busybox:stable");
  // Prints 250 lines at once, then waits for /tmp/go before the last one. The file is created
  // through the terminal, so "late-line" cannot appear before the log stream is open.
  body["command"] = json::array{"sh", "-c",
                                "i=1; while [ $i -le 250 ]; do echo line $i; i=$((i+1)); done; "
                                "while [ ! -f /tmp/go ]; do sleep 0.2; done; echo late-line; sleep 100000"};
  ASSERT_EQ(agent_.postJson("/projects", body).status, 201u);
  ASSERT_TRUE(waitReady());

  std::string logs, late, terminal;
  const std::string base = "ws://127.0.0.1:" + std::to_string(agent_.port());
  withStreams([&](http::HttpClient& client) -> awaitable<void> {
    auto logStream = co_await client.connectWebSocket(base + "/ws/logs?token=" + streamToken("logs"));
    logs = co_await readUntil(*logStream, "line 250\n", false);
    // The terminal lets the container go on; its next line must come down the same log stream.
    auto term = co_await client.connectWebSocket(base + "/ws/terminal?token=" + streamToken("terminal"));
    co_await term->writeText(R"({"t":"resize","cols":100,"rows":30})");
    // A message that is not JSON must not end the session: the input sent after it still has to
    // reach the shell.
    co_await term->writeText("not json");
    // A terminal echoes what is typed, so the sum is left to the shell: the echo shows
    // sum-$((40+2)), and "sum-42" appears only once the command has run. The \n is a JSON escape
    // that acts as the Enter key.
    co_await term->writeText(R"({"t":"input","d":"echo sum-$((40+2)); touch /tmp/go\n"})");
    terminal = co_await readUntil(*term, "sum-42", true);
    late = co_await readUntil(*logStream, "late-line", false);
    co_await term->close();
    co_await logStream->close();
  });
  EXPECT_NE(terminal.find("sum-42"), std::string::npos) << terminal;
  EXPECT_EQ(logs.find("line 50\n"), std::string::npos);
  EXPECT_NE(logs.find("line 51\n"), std::string::npos);
  EXPECT_NE(logs.find("line 250\n"), std::string::npos);
  EXPECT_NE(late.find("late-line"), std::string::npos);

  std::vector<json::object> samples;
  withStreams([&](http::HttpClient& client) -> awaitable<void> {
    auto ws = co_await client.connectWebSocket(base + "/ws/stats?token=" + streamToken("stats"));
    // Two samples are needed to compare timestamps. If the stream ends early the loop stops, and
    // the size check below fails before `samples[1]` is touched.
    while (samples.size() < 2) {
      auto message = co_await ws->read();
      if (!message) break;
      samples.push_back(json::parse(*message).as_object());
    }
    co_await ws->close();
  });
  ASSERT_EQ(samples.size(), 2u);
  for (const auto& s : samples) {
    for (const char* field : {"cpu", "memUsed", "memLimit", "netRx", "netTx", "blkRead", "blkWrite", "ts"}) {
      EXPECT_TRUE(s.contains(field)) << field;
    }
    // The project's 128 MB come back in bytes, 134217728. The processor share may be zero, as the
    // container is just sleeping by now.
    EXPECT_EQ(s.at("memLimit").to_number<std::int64_t>(), 128 * 1024 * 1024);
    EXPECT_GT(s.at("memUsed").to_number<std::int64_t>(), 0);
    EXPECT_GE(s.at("cpu").to_number<double>(), 0.0);
  }
  EXPECT_GE(samples[1].at("ts").to_number<std::int64_t>(), samples[0].at("ts").to_number<std::int64_t>());
}

}  // namespace
}  // namespace qv::test
