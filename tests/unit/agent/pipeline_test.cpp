/*
 * Checks the agent's HTTP layer, partly by calling its functions directly and partly by sending
 * real requests over a loopback port. The direct tests cover which requests need no token and how
 * exceptions become JSON errors. For the others, withApi serves an Api whose routes are already
 * registered, runs a test body against its port and returns when that body is done. Replies and
 * events are gathered inside the body and mostly compared afterwards, so their order matters. The
 * last test holds one request back on purpose to show how operations on a project queue up.
 */
#include "api/pipeline.hpp"
#include "api/local_routes.hpp"
#include "qv/agent_protocol.hpp"
#include "qv/crypto.hpp"
#include "qv/deadline.hpp"
#include "qv/error.hpp"
#include "support/fake_docker.hpp"
#include "unit/shared/http_fixture.hpp"

#include <gtest/gtest.h>

namespace {

using namespace qv::agent;
using qv::awaitable;
using qv::http::ClientRequest;
using qv::http::HttpClient;
using namespace std::chrono_literals;

const std::string kToken(64, 'c');
// 64 lowercase hex digits. It contains letters, so the upper-case copy made in the first test
// really differs.
const std::string kNonce = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// The exemption is matched against the raw target: "/health" passes, but a query or a trailing
// slash makes it need a token. An identity request must be a GET, on a local api, with the full 64
// lowercase digits; 62 digits, upper case or a query lose the exemption. Under "/ws/" the prefix
// is enough, while "/ws" without the slash is not.
TEST(PipelineTest, AuthenticationExemptions) {
  std::string upper = kNonce;
  // The cast to unsigned char comes first because toupper is undefined for negative char values.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const struct {
    Verb method;
    std::string target;
    bool local;
    bool exempt;
  } cases[] = {
      {Verb::get, "/health", false, true},
      {Verb::post, "/health", true, true},
      {Verb::get, "/health?x=1", true, false},
      {Verb::get, "/health/", true, false},
      {Verb::get, "/local/identity/" + kNonce, true, true},
      {Verb::get, "/local/identity/" + kNonce, false, false},
      {Verb::post, "/local/identity/" + kNonce, true, false},
      {Verb::get, "/local/identity/" + upper, true, false},
      {Verb::get, "/local/identity/" + kNonce + "?a=b", true, false},
      {Verb::get, "/local/identity/" + kNonce.substr(2), true, false},
      {Verb::get, "/ws/terminal?token=x", false, true},
      {Verb::get, "/ws/", false, true},
      {Verb::get, "/ws", false, false},
      {Verb::get, "/projects/x/state", true, false},
      {Verb::get, "/local/catalog", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(exemptFromAuth(c.method, c.target, c.local), c.exempt);
  }
}

// A qv::Error keeps its status if that is an error status; 302 is not, so it becomes 500 with the
// message kept. An empty message is replaced by "internal error", and so is an exception without a
// message, such as the thrown int.
TEST(PipelineTest, ErrorReplies) {
  const struct {
    // An exception_ptr lets one table hold exceptions of unrelated types.
    std::exception_ptr error;
    unsigned status;
    const char* body;
  } cases[] = {
      {std::make_exception_ptr(qv::Error("container not found", 404)), 404,
       R"({"error":"container not found"})"},
      {std::make_exception_ptr(qv::Error("conflict", 409)), 409, R"({"error":"conflict"})"},
      {std::make_exception_ptr(qv::Error("odd", 302)), 500, R"({"error":"odd"})"},
      {std::make_exception_ptr(qv::Error("", 400)), 400, R"({"error":"internal error"})"},
      {std::make_exception_ptr(std::runtime_error("boom")), 500, R"({"error":"boom"})"},
      {std::make_exception_ptr(42), 500, R"({"error":"internal error"})"},
  };
  for (const auto& c : cases) {
    auto res = errorReply(c.error);
    EXPECT_EQ(res.result_int(), c.status);
    EXPECT_EQ(res.body(), c.body);
  }
}

struct Reply {
  unsigned status = 0;
  std::string body;
};

// Sends one request and returns its reply. By default it carries the token and a JSON content
// type; auth = false or an empty contentType leaves out the header in question. Strings are taken
// by value because some calls are spawned detached.
awaitable<Reply> call(unsigned short port, Verb method, std::string target, std::string body = {},
                      std::string contentType = "application/json", bool auth = true) {
  HttpClient client;
  ClientRequest req{.method = method, .url = qv::test::urlFor(port, target), .body = std::move(body)};
  if (auth) req.headers.emplace_back("Authorization", "Bearer " + kToken);
  if (!contentType.empty()) req.headers.emplace_back("Content-Type", contentType);
  auto res = co_await client.send(std::move(req));
  co_return Reply{res.status, res.body};
}

// Runs the api's server for the length of body(port).
template <class Body>
void withApi(Api& api, Body body) {
  qv::Runtime runtime;
  runtime.run([&]() -> awaitable<int> {
    auto acceptor = qv::test::loopbackAcceptor(co_await boost::asio::this_coro::executor);
    // The port must be read before the acceptor is moved into the server.
    const auto port = acceptor.local_endpoint().port();
    auto server = std::make_shared<qv::http::Server>(api.server());
    boost::asio::co_spawn(acceptor.get_executor(), server->serve(std::move(acceptor)), boost::asio::detached);
    // The body may be a lambda coroutine that captures by reference. That works because withApi
    // holds the lambda itself until the run has ended.
    co_await body(port);
    co_return 0;
  });
}

// Returns the request as the handler sees it, parsed and raw, so that a test can tell what the
// pipeline did to the body. The path appears only if the query has one.
awaitable<Response> echo(AgentRequest& req) {
  json::object out{{"json", req.body}, {"raw", req.raw()}};
  if (auto q = req.query("path")) out["path"] = *q;
  co_return qv::http::jsonResponse(out);
}

TEST(PipelineTest, BearerBodiesAndLimits) {
  qv::crypto::init();
  Api api(kToken, true);
  addHealthRoute(api, std::make_shared<qv::testing::FakeDocker>());
  addLocalRoutes(api, {kToken, "udp", "x86_64"});
  // The larger limit belongs to this route alone: a body of kDefaultBodyLimit + 1 bytes passes
  // here and is refused with 413 on "/echo".
  api.route(Verb::post, "/projects/{id}/files", echo, {.bodyLimit = 2 * 1024 * 1024});
  api.route(Verb::post, "/echo", echo);
  // Replies are matched to the expected list by position, so a call added below needs its entry at
  // the same index there.
  std::vector<Reply> got;
  withApi(api, [&](unsigned short port) -> awaitable<void> {
    got.push_back(co_await call(port, Verb::get, "/health", "", "", false));
    got.push_back(co_await call(port, Verb::get, "/health?x=1", "", "", false));
    got.push_back(co_await call(port, Verb::get, "/local/transport", "", "", false));
    got.push_back(co_await call(port, Verb::get, "/local/transport"));
    got.push_back(co_await call(port, Verb::get, "/local/identity/" + kNonce, "", "", false));
    // The malformed nonce is not exempt, so without a token it stops at 401. The next call sends
    // the same target with the token, reaches the route and gets its 400.
    got.push_back(co_await call(port, Verb::get, "/local/identity/" + std::string(64, 'A'), "", "", false));
    got.push_back(co_await call(port, Verb::get, "/local/identity/" + std::string(64, 'A')));
    got.push_back(co_await call(port, Verb::post, "/echo", R"({"a":[1]})"));
    got.push_back(co_await call(port, Verb::post, "/echo", "{nope"));
    // With a content type other than JSON the body is not parsed: the handler sees null beside the
    // raw bytes. The query value arrives decoded, %2Fsrv as /srv.
    got.push_back(co_await call(port, Verb::post, "/echo?path=%2Fsrv", "raw bytes", "application/zip"));
    got.push_back(
        co_await call(port, Verb::post, "/echo", std::string(kDefaultBodyLimit + 1, 'x'), "text/plain"));
    got.push_back(co_await call(port, Verb::post, "/projects/a/files",
                                std::string(kDefaultBodyLimit + 1, 'x'), "text/plain"));
    // An unknown path without a token gives 401 and not 404, so authentication is decided before
    // it shows whether a route exists.
    got.push_back(co_await call(port, Verb::get, "/nowhere", "", "", false));
  });
  // An empty body here means that only the status is compared.
  const std::vector<Reply> want = {
      {200, R"({"ok":true,"deploymentProtocol":2})"},
      {401, R"({"error":"unauthorized"})"},
      {401, R"({"error":"unauthorized"})"},
      {200, R"({"mode":"udp"})"},
      {200, qv::agent_protocol::identityProof(kToken, kNonce)},
      {401, R"({"error":"unauthorized"})"},
      {400, ""},
      {200, R"({"json":{"a":[1]},"raw":"{\"a\":[1]}"})"},
      {400, ""},
      {200, R"({"json":null,"raw":"raw bytes","path":"/srv"})"},
      {413, R"({"error":"Request body too large."})"},
      {200, ""},
      {401, R"({"error":"unauthorized"})"},
  };
  // Stops the test on a mismatch, since the loop below indexes both lists with the same i.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].status, want[i].status);
    if (!want[i].body.empty()) {
      EXPECT_EQ(got[i].body, want[i].body);
    }
  }
  // Only the start is fixed; what follows in the message is left open.
  EXPECT_TRUE(got[8].body.starts_with(R"({"error":"invalid JSON body)")) << got[8].body;
}

// The health answer is the engine's: an engine that does not answer its ping makes it 503 with
// ok false, and a call within the verdict's life does not ask the engine again.
TEST(PipelineTest, HealthFollowsTheContainerEngine) {
  const struct {
    bool engineDown;
    unsigned status;
    std::string body;
  } cases[] = {
      {false, 200, R"({"ok":true,"deploymentProtocol":2})"},
      {true, 503, R"({"ok":false,"deploymentProtocol":2,"error":"The container engine is not answering."})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.engineDown);
    auto docker = std::make_shared<qv::testing::FakeDocker>();
    if (c.engineDown) docker->failOn("ping", "", 500);
    Api api(kToken, true);
    // A verdict that lives an hour is sure to cover both requests.
    addHealthRoute(api, docker, std::chrono::hours(1));
    std::vector<Reply> got;
    withApi(api, [&](unsigned short port) -> awaitable<void> {
      for (int i = 0; i < 2; ++i) got.push_back(co_await call(port, Verb::get, "/health", "", "", false));
    });
    ASSERT_EQ(got.size(), 2u);
    for (const auto& reply : got) {
      EXPECT_EQ(reply.status, c.status);
      EXPECT_EQ(reply.body, c.body);
    }
    // One ping for two requests, and in both cases: a failed verdict is remembered just like a
    // good one. The trailing space is part of the fake's log entry.
    EXPECT_EQ(std::count(docker->calls().begin(), docker->calls().end(), "ping "), 1);
  }
}

// The agent lets a client that stalls in its request head go; the dashboard's server has no
// such deadline.
TEST(PipelineTest, AStalledRequestHeadIsLetGo) {
  Api api(kToken, true);
  addHealthRoute(api, std::make_shared<qv::testing::FakeDocker>());
  bool closed = false;
  withApi(api, [&](unsigned short port) -> awaitable<void> {
    // The blank line that would end the head is missing, so the server goes on waiting for the
    // rest.
    auto exchange = qv::test::rawExchange(port, "GET /health HTTP/1.1\r\nHost: x\r\n");
    // The exchange gets four times the head deadline. A value means it ended by itself in that
    // time, because the server let go; an empty result means the connection was still open.
    auto reply = co_await qv::withinLimit(std::move(exchange), kReadDeadlines.head * 4);
    closed = reply.has_value();
  });
  EXPECT_TRUE(closed);
}

// Two requests for one project run one after the other in arrival order while another
// project's request runs beside them; the queue entry goes with its last holder.
TEST(PipelineTest, OperationLockOrdering) {
  Api api(kToken, false);
  // Guards events, which the handlers write through note while the test body reads it through
  // seen.
  std::mutex m;
  std::vector<std::string> events;
  auto note = [&](std::string e) {
    std::lock_guard lock(m);
    events.push_back(std::move(e));
  };
  auto seen = [&](const std::string& e) {
    std::lock_guard lock(m);
    return std::find(events.begin(), events.end(), e) != events.end();
  };
  // Used as a gate: a/stop waits on it inside its handler, and so keeps project a's lock until the
  // test cancels it.
  qv::CancelSignal release;
  api.route(Verb::post, "/projects/{id}/{action}", [&](AgentRequest& req) -> awaitable<Response> {
    std::string name = std::string(req.param("id")) + "/" + std::string(req.param("action"));
    note(name + " begin");
    if (name == "a/stop") co_await release.wait();
    note(name + " end");
    co_return qv::http::jsonResponse(json::object{{"ok", true}});
  });
  // This path carries no id. The project comes from the JSON body, and the request must still
  // queue under the same key as "/projects/a/...".
  api.route(Verb::post, "/projects", [&](AgentRequest& req) -> awaitable<Response> {
    note("create " + std::string(req.object().at("id").as_string()));
    co_return qv::http::jsonResponse(json::object{{"ok", true}}, 201);
  });
  std::size_t keysAfter = 99;
  withApi(api, [&](unsigned short port) -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto& locks = api.locks();
    // Spawned, because awaiting it would block: its reply comes only after the release further
    // down.
    boost::asio::co_spawn(ex, call(port, Verb::post, "/projects/a/stop"), boost::asio::detached);
    while (!seen("a/stop begin")) co_await qv::sleepFor(5ms);
    // Sent once a/stop is inside its handler, and the create only once this one is waiting. That
    // fixes the arrival order which the expected events rely on.
    boost::asio::co_spawn(ex, call(port, Verb::post, "/projects/a/start"), boost::asio::detached);
    // Queued, not only counted: a request takes its place in the queue a step after it counts.
    while (locks.waiting("project:a") < 1) co_await qv::sleepFor(5ms);
    boost::asio::co_spawn(ex, call(port, Verb::post, "/projects", R"({"id":"a"})"), boost::asio::detached);
    while (locks.waiting("project:a") < 2) co_await qv::sleepFor(5ms);
    // Awaited while a/stop still holds its lock, so this line would not return if both projects
    // shared one queue.
    co_await call(port, Verb::post, "/projects/b/start");  // not held up by project a
    EXPECT_FALSE(seen("a/start begin"));
    release.cancel();
    // Waits at most 400 times 5 ms, about 2 s, for the three requests of project a to finish and
    // their key to disappear.
    for (int i = 0; i < 400 && locks.activeKeys() > 0; ++i) co_await qv::sleepFor(5ms);
    keysAfter = locks.activeKeys();
  });
  // Both b events fall between the begin and end of a/stop, which shows the overlap. The start and
  // the create follow without interleaving, in the order they were queued.
  const std::vector<std::string> want = {"a/stop begin",  "b/start begin", "b/start end", "a/stop end",
                                         "a/start begin", "a/start end",   "create a"};
  EXPECT_EQ(events, want);
  EXPECT_EQ(keysAfter, 0u);
}

}  // namespace
