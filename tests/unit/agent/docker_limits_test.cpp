// Engine calls end within their limits when the engine stops answering, and so do the agent
// routes that hold a project's operation lock around them.
#include "api/pipeline.hpp"
#include "api/project_routes.hpp"
#include "docker/call_limits.hpp"
#include "projects/projects.hpp"
#include "qv/http_client.hpp"
#include "unit/agent/docker_standin.hpp"
#include "unit/shared/http_fixture.hpp"

#include <gtest/gtest.h>

namespace {

using namespace qv::agent;
using namespace std::chrono_literals;
using qv::awaitable;
using qv::test::jsonReply;
using qv::test::StandIn;
using Clock = std::chrono::steady_clock;

// The stream-start limit is the longer one, so that a whole call's own limit ends it first.
const docker::CallLimits kShort{.connect = 1s,
                                .inspect = 200ms,
                                .change = 200ms,
                                .stopMargin = 200ms,
                                .usage = 200ms,
                                .streamStart = 400ms,
                                .transfer = 800ms,
                                .execExit = 200ms};

// A plain function pointer, not a closure ("no closures in coroutines", qv/deadline.hpp).
using Call = awaitable<void> (*)(docker::Docker&);

// This and the five wrappers after it each await one engine call and drop its result, so that
// calls with different return types share the one signature the test table needs.
awaitable<void> inspect(docker::Docker& d) {
  co_await d.inspectContainer("c");
}
awaitable<void> start(docker::Docker& d) {
  co_await d.start("c");
}
awaitable<void> stop(docker::Docker& d) {
  co_await d.stop("c", 0);
}
awaitable<void> pull(docker::Docker& d) {
  co_await d.pull("busybox:stable");
}
// Success means the response header has arrived. The stream is dropped unread, so this covers the
// wait for the header and not the transfer of the archive.
awaitable<void> archive(docker::Docker& d) {
  auto stream = co_await d.getArchive("c", "/data");
}
// One exec goes through several engine requests: create, start, then a question for the exit code.
// The script decides which of them goes wrong: versionOnly leaves the create unanswered, while
// trickling lets it through and withholds the exit.
awaitable<void> exec(docker::Docker& d) {
  docker::ExecOptions options{.cmd = {"true"}};
  co_await d.exec("c", std::move(options));
}

// What one call came to. The status stays 0 when the call returns normally, so an unexpected
// success fails the check for 504.
struct Outcome {
  int status = 0;
  std::string message;
  Clock::duration took{};
};

// Takes the client by value, so the coroutine's frame keeps it alive for as long as the call runs.
// Only qv::Error is turned into an outcome; another exception leaves through the caller. The out
// pointer must stay valid until the coroutine ends.
awaitable<void> attempt(std::shared_ptr<docker::Docker> docker, Call call, Outcome* out) {
  const auto began = Clock::now();
  try {
    co_await call(*docker);
  } catch (const qv::Error& e) {
    out->status = e.status();
    out->message = e.message();
  }
  // Reached after success and after a caught error alike, so the duration is set in both cases.
  out->took = Clock::now() - began;
}

// Progress of a pull that never ends, and an exec whose exit the engine never records.
std::optional<std::string> trickling(const std::string& method, const std::string& path) {
  if (path == "/images/create")
    return std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\n{}\n\r\n");
  if (path == "/containers/c/exec") return jsonReply(201, R"({"Id":"e1"})");
  if (path == "/exec/e1/start") return std::string("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
  // Running stays true however often this is asked, so the ExitCode of 0 beside it must not be
  // taken for a finished command.
  if (path == "/exec/e1/json") return jsonReply(200, R"({"Running":true,"ExitCode":0})");
  return qv::test::versionOnly(method, path);
}

TEST(DockerLimitsTest, CallsToASilentEngineFailWithinTheirLimit) {
  struct Case {
    const char* name;
    qv::test::Script script;
    Call call;
    std::string says;
  };
  // The 200 ms limits in kShort are expected to be worded as "1 s". The last two rows need the
  // trickling script, because there the engine does answer and the call must fail at a later
  // stage.
  const std::vector<Case> cases = {
      {"inspect", qv::test::versionOnly, inspect, "did not answer within 1 s"},
      {"start", qv::test::versionOnly, start, "did not answer within 1 s"},
      {"stop", qv::test::versionOnly, stop, "did not answer within 1 s"},
      {"pull header", qv::test::versionOnly, pull, "did not answer in time"},
      {"archive header", qv::test::versionOnly, archive, "did not answer in time"},
      {"exec create", qv::test::versionOnly, exec, "did not answer within 1 s"},
      {"pull progress", trickling, pull, "did not finish in time"},
      {"exec exit code", trickling, exec, "exit code in time"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandIn standIn(c.script);
    Outcome out;
    qv::Runtime runtime;
    runtime.run([&]() -> awaitable<int> {
      // Binds the socket before it returns, so the call below finds something to connect to.
      co_await qv::test::startStandIn(standIn);
      // The test keeps no reference of its own to the client: it is handed over to attempt and let
      // go when attempt is done, before the wait for closed connections begins.
      co_await attempt(docker::connectDocker(standIn.path.string(), kShort), c.call, &out);
      // Every connection the call opened is closed once it has given up.
      for (int i = 0; i < 100 && standIn.ended < standIn.accepted; ++i) co_await qv::sleepFor(10ms);
      co_return 0;
    });
    EXPECT_EQ(out.status, 504);
    EXPECT_NE(out.message.find(c.says), std::string::npos) << out.message;
    // Far above the configured limits: this catches a call that hangs on a slow machine without
    // measuring the exact limit.
    EXPECT_LT(out.took, 10s);
    // Without this, the comparison below would also hold as 0 == 0 for a call that never reached
    // the engine.
    EXPECT_GT(standIn.accepted, 0);
    EXPECT_EQ(standIn.ended.load(), standIn.accepted.load());
  }
}

// Status 0 means no answer yet; commandThenStop polls for that.
struct Reply {
  unsigned status = 0;
  std::string body;
};

// The strings are taken by value because this coroutine is also spawned detached, where references
// to the caller's temporaries would dangle. The reply that out points to must outlive it.
awaitable<void> post(unsigned short port, std::string target, std::string body, Reply* out) {
  qv::http::HttpClient client;
  qv::http::ClientRequest req{.method = boost::beast::http::verb::post,
                              .url = qv::test::urlFor(port, target),
                              .body = std::move(body)};
  req.headers = {{"Authorization", "Bearer " + std::string(64, 'c')}, {"Content-Type", "application/json"}};
  auto res = co_await client.send(std::move(req));
  *out = Reply{res.status, res.body};
}

// With this script alone, a console command meets silence at its first request after the version
// check, while a stop of the same container succeeds.
std::optional<std::string> stopAnswered(const std::string& method, const std::string& path) {
  if (path == "/containers/qv-mc/stop") return std::string("HTTP/1.1 204 No Content\r\n\r\n");
  return qv::test::versionOnly(method, path);
}

// A console command whose process never ends: the engine starts it and stays silent.
std::optional<std::string> hungConsole(const std::string& method, const std::string& path) {
  if (path == "/containers/qv-mc/json") {
    return jsonReply(200, R"({"Id":"c1","Config":{"Image":"itzg/minecraft-server:latest","Labels":{}},)"
                          R"("State":{"Running":true}})");
  }
  if (path == "/containers/qv-mc/exec") return jsonReply(201, R"({"Id":"e1"})");
  // After the upgrade no output follows, and the connection stays open because the reply does not
  // say "Connection: close".
  if (path == "/exec/e1/start")
    return std::string("HTTP/1.1 101 UPGRADED\r\nConnection: Upgrade\r\nUpgrade: tcp\r\n\r\n");
  return stopAnswered(method, path);
}

struct RouteRun {
  Reply command, stop;
  Clock::duration took{};
  // Starts at a value the test rejects, so a run that never gets to measure it cannot pass as 0.
  std::size_t keysAfter = 99;
};

// Sends a console command and, while it holds the project's lock, a stop of the same project.
RouteRun commandThenStop(qv::test::Script script) {
  StandIn standIn(std::move(script));
  AgentConfig config;
  config.token = std::string(64, 'c');
  // The process id keeps test processes running side by side out of each other's state directory.
  config.stateDir = std::filesystem::temp_directory_path() / ("qv-limits-" + std::to_string(::getpid()));
  auto projects = std::make_shared<Projects>(config, docker::connectDocker(standIn.path.string(), kShort));
  Api api(config.token, false);
  // Aliasing pointers: each points at one service inside Projects but shares ownership of the
  // whole object, so no route can outlive the Projects its service belongs to.
  auto share = [&](auto& service) {
    return std::shared_ptr<std::remove_reference_t<decltype(service)>>(projects, &service);
  };
  addProjectRoutes(api, {share(projects->lifecycle), share(projects->reconfiguration),
                         share(projects->observation), share(projects->access), config.publicBindIp, 400ms});
  RouteRun run;
  qv::Runtime runtime;
  runtime.run([&]() -> awaitable<int> {
    co_await qv::test::startStandIn(standIn);
    auto acceptor = qv::test::loopbackAcceptor(co_await boost::asio::this_coro::executor);
    // Read now, because the acceptor is moved into the server two lines down.
    const auto port = acceptor.local_endpoint().port();
    auto server = std::make_shared<qv::http::Server>(api.server());
    boost::asio::co_spawn(acceptor.get_executor(), server->serve(std::move(acceptor)), boost::asio::detached);
    const auto began = Clock::now();
    auto ex = co_await boost::asio::this_coro::executor;
    // Spawned and not awaited, so that the stop can be sent while the command is still running.
    // The loop after it waits until the command is counted on the project's lock key.
    boost::asio::co_spawn(ex, post(port, "/projects/mc/command", R"({"command":"list"})", &run.command),
                          boost::asio::detached);
    while (api.locks().users("project:mc") < 1) co_await qv::sleepFor(1ms);
    co_await post(port, "/projects/mc/stop", "", &run.stop);
    while (run.command.status == 0) co_await qv::sleepFor(5ms);
    run.took = Clock::now() - began;
    // Allows up to 200 waits of 5 ms, about a second, for the lock entries to go after the replies
    // have arrived.
    for (int i = 0; i < 200 && api.locks().activeKeys() > 0; ++i) co_await qv::sleepFor(5ms);
    run.keysAfter = api.locks().activeKeys();
    co_return 0;
  });
  std::filesystem::remove_all(config.stateDir);
  return run;
}

// The stop waits for the command's lock; it runs, and succeeds, once the command gave up.
TEST(DockerLimitsTest, HungCommandsReleaseTheProjectLock) {
  const struct {
    const char* name;
    qv::test::Script script;
    std::string commandSays;
  } cases[] = {
      {"engine silent", stopAnswered, "The container engine did not answer within 1 s."},
      {"command hangs", hungConsole, "the console command did not finish in time"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = commandThenStop(c.script);
    EXPECT_EQ(run.command.status, 504u);
    EXPECT_EQ(run.command.body, R"({"error":")" + c.commandSays + R"("})");
    // The engine answers a stop in both scripts, so anything but 200 here means the hung command
    // spoiled the request queued behind it.
    EXPECT_EQ(run.stop.status, 200u) << run.stop.body;
    EXPECT_LT(run.took, 10s);
    EXPECT_EQ(run.keysAfter, 0u);
  }
}

}  // namespace
