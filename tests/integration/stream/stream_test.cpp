// The stream route on a dashboard server of its own, against an engine stand-in that checks
// each stream token with the agent's own verification and records what reached it.
#include "stream/stream.hpp"
#include "engine/engine_client.hpp"
#include "qv/agent_protocol.hpp"
#include "qv/crypto.hpp"
#include "qv/deadline.hpp"
#include "qv/http_client.hpp"
#include "store/accounts.hpp"
#include "store/database.hpp"
#include "stream/internal/streams.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>

namespace qv::test {
namespace {

using http::WebSocket;
using Clock = std::chrono::steady_clock;
using tcp = asio::ip::tcp;

// The engine's side: the identity proof (or a wrong one) and the three streams.
struct Engine {
  std::string credential = crypto::randomToken();
  bool foreign = false;
  std::atomic<bool> endStats{false};
  std::mutex m;
  int attempts = 0;                   // stream connections, before the token check
  std::map<std::string, int> opened;  // streams whose token passed, by scope
  int ended = 0;                      // log and terminal streams whose client went away
  int statsLeft = 0;                  // statistics streams the program closed
  std::vector<agent_protocol::StreamClaims> claims;
  std::vector<std::string> received;  // what clients sent down log and terminal streams

  // Asking for a scope that was never opened inserts and returns zero.
  int openedOf(const std::string& scope) {
    std::lock_guard lock(m);
    return opened[scope];
  }
};

// Reads what the program sends until it closes (a close frame is only seen by a reader).
awaitable<void> watchClose(WebSocket* ws, std::shared_ptr<std::atomic<bool>> gone) {
  for (;;) {
    auto message = co_await ws->read();
    if (!message) break;
  }
  *gone = true;
}

awaitable<void> engineStream(Engine* e, WebSocket& ws, http::Context& ctx) {
  const std::string scope(ctx.param("scope"));
  const std::string_view target(ctx.request.target().data(), ctx.request.target().size());
  const auto at = target.find("?token=");
  const std::string token(at == std::string_view::npos ? std::string_view{} : target.substr(at + 7));
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  auto claims = agent_protocol::verifyStreamToken(e->credential, token, scope, now);
  {
    std::lock_guard lock(e->m);
    ++e->attempts;
    if (claims) {
      ++e->opened[scope];
      e->claims.push_back(*claims);
    }
  }
  if (!claims) {
    co_await ws.close(4401, "invalid token");
    co_return;
  }
  if (scope == "stats") {
    auto gone = std::make_shared<std::atomic<bool>>(false);
    const auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, watchClose(&ws, gone), asio::detached);
    try {
      for (int n = 1; !e->endStats && !*gone; ++n) {
        co_await ws.writeText(R"({"sample":)" + std::to_string(n) + "}");
        co_await sleepFor(std::chrono::milliseconds(30));
      }
    } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch)
      // the program went away
    }
    if (!e->endStats) {
      std::lock_guard lock(e->m);
      ++e->statsLeft;  // the program closed it
    }
    // The reader ends with the socket, which must outlive it.
    co_await ws.close();
    for (int i = 0; i < 100 && !*gone; ++i) co_await sleepFor(std::chrono::milliseconds(20));
    boost::system::error_code ignored;
    boost::beast::get_lowest_layer(ws.stream()).socket().close(ignored);
    while (!*gone) co_await sleepFor(std::chrono::milliseconds(5));
    co_return;
  }
  if (scope == "terminal") {
    co_await ws.writeBinary("$ ");
  } else {
    co_await ws.writeText("log line 1\n");
  }
  bool binary = false;
  while (auto message = co_await ws.read(&binary)) {
    {
      std::lock_guard lock(e->m);
      e->received.push_back(*message);
    }
    if (scope == "terminal") co_await ws.writeBinary("echo:" + *message);
  }
  std::lock_guard lock(e->m);
  ++e->ended;
}

// Proves knowledge of the credential for the caller's nonce, or answers with a proof made from a
// different key when `foreign` is set.
awaitable<http::Response> identity(Engine* e, http::Context& ctx) {
  const std::string nonce(ctx.param("nonce"));
  co_return http::textResponse(
      200, agent_protocol::identityProof(e->foreign ? std::string(64, 'f') : e->credential, nonce));
}

// Keeps the raw token for the client side, while the database gets only its hash.
struct Account {
  std::string id;
  std::string token;
};

// Public members: the scenarios are coroutines that reach the fixture through a pointer.
class StreamTest : public ::testing::Test {
 public:
  // Must happen here and not in SetUp: each fixture draws the engine's credential with randomToken
  // while it is being constructed, before its SetUp runs.
  static void SetUpTestSuite() { crypto::init(); }

  // Gives the owner and the member one project each, so a test can cross accounts and projects.
  void SetUp() override {
    store::runSchema(dir_.path());
    db_ = std::make_shared<store::Database>(dir_.path());
    owner_ = addAccount("owner", "owner");
    member_ = addAccount("member", "member");
    addProject("p-owner", owner_.id);
    addProject("p-member", member_.id);
  }

  Account addAccount(const std::string& name, const std::string& role) {
    Account account{"u-" + name, crypto::randomToken()};
    auto c = store::openDatabase(dir_.path());
    store::users::insert(c, {account.id, name, role}, "hash");
    store::sessions::insert(c, crypto::sha256Hex(account.token), account.id, 4102444800);
    return account;
  }

  void addProject(const std::string& id, const std::string& user) {
    auto c = store::openDatabase(dir_.path());
    // The first parameter is used twice, as the project's id and as its name.
    c.run(
        "INSERT INTO projects(id,user,name,preset,spec,root,memory,storage,status) "
        "VALUES(?1,?2,?1,'custom',x'7b7d','/srv',512,1024,'running')",
        id, user);
  }

  // Deletes the session row over a separate connection. Nothing tells the hub, so open streams
  // learn of it only at their next recheck.
  void signOut(const Account& account) {
    auto c = store::openDatabase(dir_.path());
    store::sessions::remove(c, crypto::sha256Hex(account.token));
  }

  using Body = awaitable<void> (*)(StreamTest*);
  // Body is a plain function pointer, so a scenario lambda cannot capture anything and gets its
  // state through the fixture pointer. A capturing coroutine lambda would leave its captures
  // dangling once the lambda object is gone.
  void run(Body body) {
    Runtime runtime;
    runtime.run([this, body] { return scenario(this, body); });
  }

  static awaitable<int> scenario(StreamTest* t, Body body) {
    auto ex = co_await asio::this_coro::executor;
    const auto loopback = asio::ip::make_address("127.0.0.1");
    tcp::acceptor engineAcceptor(ex, {loopback, 0});
    tcp::acceptor dashboardAcceptor(ex, {loopback, 0});
    std::uint16_t enginePort = engineAcceptor.local_endpoint().port();
    if (t->engineOffline_) {
      engineAcceptor.close();  // nothing listens there any more
    }
    t->port_ = dashboardAcceptor.local_endpoint().port();
    t->client_ = std::make_shared<http::HttpClient>();
    auto engineClient = std::make_shared<engine::EngineClient>(t->client_, t->engine_.credential, enginePort);
    t->hub_ = std::make_shared<stream::Hub>(t->db_, engineClient, t->recheck_, t->statsGrace_);

    http::Router engineRoutes;
    Engine* e = &t->engine_;
    engineRoutes.add(http::Verb::get, "/local/identity/{nonce}",
                     [e](http::Context& ctx) { return identity(e, ctx); });
    engineRoutes.addWebSocket("/ws/{scope}",
                              [e](WebSocket& ws, http::Context& ctx) { return engineStream(e, ws, ctx); });
    http::Server engine(std::move(engineRoutes), {});
    http::Router dashboardRoutes;
    stream::addRoutes(dashboardRoutes, t->hub_);
    http::Server dashboard(std::move(dashboardRoutes), {});
    if (!t->engineOffline_) asio::co_spawn(ex, engine.serve(std::move(engineAcceptor)), asio::detached);
    asio::co_spawn(ex, dashboard.serve(std::move(dashboardAcceptor)), asio::detached);

    std::exception_ptr failure;
    try {
      co_await body(t);
    } catch (...) {
      failure = std::current_exception();
    }
    t->engine_.endStats = true;
    co_await dashboard.stop(std::chrono::seconds(1));
    if (!t->engineOffline_) co_await engine.stop(std::chrono::seconds(1));
    if (failure) std::rethrow_exception(failure);
    co_return 0;
  }

  // A browser socket on the route, before its first message.
  awaitable<std::unique_ptr<http::WebSocketClient>> open(std::string project, std::string scope) {
    co_return co_await client_->connectWebSocket("ws://127.0.0.1:" + std::to_string(port_) + "/api/stream/" +
                                                 project + "/" + scope);
  }
  // The token goes out as the first text message. The socket is returned without waiting for the
  // verdict, so a refusal shows only in later reads.
  awaitable<std::unique_ptr<http::WebSocketClient>> signedIn(std::string project, std::string scope,
                                                             std::string token) {
    auto ws = co_await open(std::move(project), std::move(scope));
    co_await ws->writeText(token);
    co_return ws;
  }

  qv::testing::TempDir dir_;
  std::shared_ptr<store::Database> db_;
  Account owner_, member_;
  Engine engine_;
  bool engineOffline_ = false;
  std::chrono::steady_clock::duration recheck_ = stream::kRecheckPeriod;
  std::chrono::steady_clock::duration statsGrace_ = stream::kStatsGrace;
  std::uint16_t port_ = 0;
  std::shared_ptr<http::HttpClient> client_;
  std::shared_ptr<stream::Hub> hub_;
};

constexpr auto kPatience = std::chrono::seconds(5);

// The next message; "<closed>" once the server closed, "<silent>" when nothing came in time
// (a read cut short by the limit leaves the socket unusable).
awaitable<std::string> next(http::WebSocketClient* ws, bool* binary = nullptr,
                            std::chrono::steady_clock::duration limit = kPatience) {
  const auto until = Clock::now() + limit;
  // Two layers of optional: the outer one is empty when the limit cut the wait, the inner one when
  // the read ended without a message.
  auto got = co_await withinLimit(ws->read(binary), limit);
  // The cancelled read ends as a closed one would: the time tells them apart.
  if (!got || (!*got && Clock::now() >= until)) co_return "<silent>";
  if (!*got) co_return "<closed>";
  co_return std::move(**got);
}

// Whether the server closes the socket within `limit`, whatever it sent before.
awaitable<bool> closedWithin(http::WebSocketClient* ws, std::chrono::steady_clock::duration limit) {
  const auto until = Clock::now() + limit;
  for (;;) {
    // Each read gets only the time left of the whole limit. A statistics stream that sends every
    // 30 milliseconds therefore cannot stretch the wait beyond it.
    const auto left = until - Clock::now();
    if (left <= Clock::duration::zero()) co_return false;
    const std::string message = co_await next(ws, nullptr, left);
    if (message == "<closed>") co_return true;
    if (message == "<silent>") co_return false;
  }
}

// The code and reason of the server's close within `limit`; code -1 when it did not close.
awaitable<std::pair<int, std::string>> closeWithin(http::WebSocketClient* ws,
                                                   std::chrono::steady_clock::duration limit) {
  const bool closed = co_await closedWithin(ws, limit);
  if (!closed) co_return std::pair<int, std::string>{-1, ""};
  co_return ws->closeReason();
}

// Whether the engine has seen `count` log or terminal streams end, within five seconds.
awaitable<bool> endedReaches(Engine* e, int count) {
  // 100 rounds of 50 milliseconds make the five seconds. The lock is dropped before each sleep so
  // that the engine's handlers can take it.
  for (int i = 0; i < 100; ++i) {
    {
      std::lock_guard lock(e->m);
      if (e->ended >= count) co_return true;
    }
    co_await sleepFor(std::chrono::milliseconds(50));
  }
  co_return false;
}

// Polls for up to five seconds, because the hub may drop its entry a moment after the viewers'
// sockets close.
awaitable<bool> registryEmpties(stream::Hub* hub) {
  for (int i = 0; i < 100; ++i) {
    if (hub->stats().size() == 0) co_return true;
    co_await sleepFor(std::chrono::milliseconds(50));
  }
  co_return false;
}

TEST_F(StreamTest, LogsCarryTheEngineLinesUnderAValidTokenAndIgnoreWhatIsTyped) {
  run([](StreamTest* t) -> awaitable<void> {
    auto ws = co_await t->signedIn("p-member", "logs", t->owner_.token);  // the owner sees every project
    // Starts with the opposite of the expected value, so the check below fails if the read leaves
    // it untouched.
    bool binary = true;
    EXPECT_EQ(co_await next(ws.get(), &binary), "log line 1\n");
    EXPECT_FALSE(binary);
    co_await ws->writeText("typed into the log view");
    co_await ws->writeBinary("bytes");
    co_await ws->close();
    Engine* e = &t->engine_;
    const bool ended = co_await endedReaches(e, 1);
    // Waiting for the end first makes the record final: the engine reads until the stream closes,
    // so anything passed on would be in `received` by now.
    EXPECT_TRUE(ended) << "the engine stream outlived the browser's";
    std::lock_guard lock(e->m);
    EXPECT_TRUE(e->received.empty()) << e->received.front();
    EXPECT_EQ(e->claims.size(), 1u);
    // The ASSERT macros use a plain return, which a coroutine does not allow, so the test leaves
    // by hand before indexing an empty vector.
    if (e->claims.empty()) co_return;
    EXPECT_EQ(e->claims[0].project, "p-member");
    EXPECT_EQ(e->claims[0].sub, t->owner_.id);
  });
}

TEST_F(StreamTest, TerminalPassesTextBothWaysAndDropsBinaryInput) {
  run([](StreamTest* t) -> awaitable<void> {
    auto ws = co_await t->signedIn("p-member", "terminal", t->member_.token);
    bool binary = false;
    EXPECT_EQ(co_await next(ws.get(), &binary), "$ ");
    EXPECT_TRUE(binary);
    co_await ws->writeBinary("not for the engine");
    co_await ws->writeText(R"({"t":"input","d":"ls\n"})");
    // The binary message was sent first. Had it been passed on, its echo would arrive here in
    // place of this one.
    EXPECT_EQ(co_await next(ws.get(), &binary), R"(echo:{"t":"input","d":"ls\n"})");
    EXPECT_TRUE(binary);
    co_await ws->writeText(R"({"t":"resize","cols":100,"rows":30})");
    EXPECT_EQ(co_await next(ws.get()), R"(echo:{"t":"resize","cols":100,"rows":30})");
    co_await ws->close();
    std::lock_guard lock(t->engine_.m);
    // The input and the resize message. The engine stores each before echoing it, so both are
    // present once the second echo has been read.
    EXPECT_EQ(t->engine_.received.size(), 2u);
    EXPECT_EQ(t->engine_.claims.size(), 1u);
    if (t->engine_.claims.empty()) co_return;
    EXPECT_EQ(t->engine_.claims[0].sub, t->member_.id);
  });
}

// Each opening that must end with a closed socket and no engine stream.
TEST_F(StreamTest, RefusedOpeningsCloseTheSocketBeforeAnyEngineStream) {
  run([](StreamTest* t) -> awaitable<void> {
    struct Case {
      const char* name;
      std::string project, scope, first;
      bool binary;
      int code;
      std::string reason;
    };
    const std::string token = t->owner_.token;
    const std::string signIn = "Please sign in with your local username and password.";
    const std::string notFound = "This resource does not exist.";
    const std::vector<Case> cases{
        {"unknown scope", "p-owner", "console", token, false, 4400, "Unknown stream."},
        {"63 characters", "p-owner", "logs", token.substr(1), false, 4401, signIn},
        {"65 characters", "p-owner", "logs", token + "0", false, 4401, signIn},
        {"binary token", "p-owner", "logs", token, true, 4401, signIn},
        {"unknown session", "p-owner", "logs", crypto::randomToken(), false, 4401, signIn},
        {"another member's project", "p-owner", "logs", t->member_.token, false, 4404, notFound},
        {"no such project", "p-none", "stats", token, false, 4404, notFound},
        // Past the cap the socket ends at the frame's header: 1009, message too big.
        {"a megabyte", "p-owner", "logs", std::string(1024 * 1024, 'a'), false, 1009, ""},
    };
    for (const auto& c : cases) {
      auto ws = co_await t->open(c.project, c.scope);
      try {
        if (c.binary) {
          co_await ws->writeBinary(c.first);
        } else {
          co_await ws->writeText(c.first);
        }
      } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch)
        // a server that closed before the whole message went out
      }
      const auto [code, reason] = co_await closeWithin(ws.get(), std::chrono::seconds(3));
      if (c.code == 1009) {
        // The close may be lost while the message still goes out; closed is what counts.
        EXPECT_NE(code, -1) << c.name;
      } else {
        EXPECT_EQ(code, c.code) << c.name;
        EXPECT_EQ(reason, c.reason) << c.name;
      }
    }
    std::lock_guard lock(t->engine_.m);
    EXPECT_EQ(t->engine_.attempts, 0);
  });
}

// A first message that would grow past a token's size is refused at its first fragment, not
// held until the four seconds are up (twenty such sockets once held a quarter of a gigabyte).
awaitable<Clock::duration> unfinishedFirstMessage(std::uint16_t port) {
  namespace websocket = boost::beast::websocket;
  websocket::stream<boost::beast::tcp_stream> ws(co_await asio::this_coro::executor);
  const tcp::endpoint to(asio::ip::make_address("127.0.0.1"), port);
  co_await boost::beast::get_lowest_layer(ws).async_connect(to, use_awaitable);
  co_await ws.async_handshake("127.0.0.1:" + std::to_string(port), "/api/stream/p-owner/logs", use_awaitable);
  const std::string fragment(64 * 1024, 'a');
  const auto sent = Clock::now();
  // More is to come; a server that refuses the fragment may close before it is all written.
  auto [wec, written] =
      co_await ws.async_write_some(false, asio::buffer(fragment), asio::as_tuple(use_awaitable));
  if (wec) co_return Clock::now() - sent;
  boost::beast::flat_buffer buffer;
  auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(use_awaitable));
  EXPECT_TRUE(ec) << "the server answered an unfinished first message";
  co_return Clock::now() - sent;
}

TEST_F(StreamTest, AnOversizedFirstMessageEndsTheSocketAtOnce) {
  run([](StreamTest* t) -> awaitable<void> {
    const auto waited = co_await unfinishedFirstMessage(t->port_);
    // Well before the four seconds a first message may take, with room for a busy machine.
    EXPECT_LT(waited, std::chrono::seconds(3));
    std::lock_guard lock(t->engine_.m);
    EXPECT_EQ(t->engine_.attempts, 0);
  });
}

TEST_F(StreamTest, ASocketWithoutAFirstMessageIsClosedAfterFourSeconds) {
  run([](StreamTest* t) -> awaitable<void> {
    auto ws = co_await t->open("p-owner", "logs");
    const auto start = Clock::now();
    EXPECT_TRUE(co_await closedWithin(ws.get(), std::chrono::seconds(6)));
    const auto waited = Clock::now() - start;
    // The clock starts after the socket is open, a little later than the server's own wait may
    // have begun, so the lower bound leaves half a second of slack.
    EXPECT_GE(waited, std::chrono::milliseconds(3500));
    // A token that comes too late opens nothing.
    try {
      co_await ws->writeText(t->owner_.token);
    } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch)
      // the socket is gone, as it should be
    }
    // Leaves time for a wrongly opened upstream to reach the engine before the count is read.
    co_await sleepFor(std::chrono::milliseconds(200));
    std::lock_guard lock(t->engine_.m);
    EXPECT_EQ(t->engine_.attempts, 0);
  });
}

TEST_F(StreamTest, AnOfflineEngineClosesTheStreamRightAfterTheFirstMessage) {
  engineOffline_ = true;
  run([](StreamTest* t) -> awaitable<void> {
    auto ws = co_await t->open("p-owner", "logs");
    co_await ws->writeText(t->owner_.token);
    // Two seconds is below the four-second wait for a first message, so only the unreachable
    // engine explains a close this early.
    EXPECT_TRUE(co_await closedWithin(ws.get(), std::chrono::seconds(2)));
  });
}

TEST_F(StreamTest, AForeignServiceOnTheWorkloadPortNeverSeesAToken) {
  engine_.foreign = true;
  run([](StreamTest* t) -> awaitable<void> {
    for (const char* scope : {"logs", "terminal", "stats"}) {
      auto ws = co_await t->signedIn("p-owner", scope, t->owner_.token);
      EXPECT_TRUE(co_await closedWithin(ws.get(), std::chrono::seconds(3))) << scope;
    }
    std::lock_guard lock(t->engine_.m);
    // Identity requests are not counted here. Zero means the wrong proof stopped the hub before it
    // sent a token for any of the three scopes.
    EXPECT_EQ(t->engine_.attempts, 0);
  });
}

TEST_F(StreamTest, SigningOutOrLosingTheProjectEndsOpenStreamsAtTheNextCheck) {
  // Short enough for two checks, at about 300 and 600 milliseconds, to fall within the 700
  // millisecond pause below.
  recheck_ = std::chrono::milliseconds(300);
  run([](StreamTest* t) -> awaitable<void> {
    auto logs = co_await t->signedIn("p-member", "logs", t->member_.token);
    auto stats = co_await t->signedIn("p-member", "stats", t->member_.token);
    auto kept = co_await t->signedIn("p-owner", "logs", t->owner_.token);
    EXPECT_EQ(co_await next(logs.get()), "log line 1\n");
    EXPECT_NE((co_await next(stats.get())).find("sample"), std::string::npos);
    EXPECT_EQ(co_await next(kept.get()), "log line 1\n");
    co_await sleepFor(std::chrono::milliseconds(700));  // a few checks pass while signed in
    {
      std::lock_guard lock(t->engine_.m);
      EXPECT_EQ(t->engine_.ended, 0);
    }
    t->signOut(t->member_);
    EXPECT_TRUE(co_await closedWithin(logs.get(), std::chrono::seconds(2)));
    EXPECT_TRUE(co_await closedWithin(stats.get(), std::chrono::seconds(2)));

    // The owner's stream goes once its project is handed to someone else.
    {
      auto c = store::openDatabase(t->dir_.path());
      // Both changes are needed: an owner sees every project, so moving the project alone would
      // leave the stream allowed. The second UPDATE has no WHERE and hands over both projects.
      c.exec("UPDATE users SET role='member' WHERE id='u-owner';UPDATE projects SET user='u-member'");
    }
    EXPECT_TRUE(co_await closedWithin(kept.get(), std::chrono::seconds(2)));
    // Two, not three: these are the two log streams, as the engine does not count statistics
    // streams in `ended`.
    const bool ended = co_await endedReaches(&t->engine_, 2);
    EXPECT_TRUE(ended) << "an engine stream outlived its browser socket";
  });
}

// Collects the numbers of the next `count` samples. The markers "<closed>" and "<silent>" are not
// JSON, so they record a failure and end the loop, and the result can be shorter than asked for.
awaitable<std::vector<int>> samples(http::WebSocketClient* ws, int count) {
  std::vector<int> seen;
  while (static_cast<int>(seen.size()) < count) {
    const std::string message = co_await next(ws);
    boost::system::error_code ec;
    auto value = boost::json::parse(message, ec);
    if (ec) {
      ADD_FAILURE() << message;
      break;
    }
    seen.push_back(static_cast<int>(value.at("sample").as_int64()));
  }
  co_return seen;
}

TEST_F(StreamTest, DashboardsShowingOneProjectShareOneStatisticsUpstream) {
  run([](StreamTest* t) -> awaitable<void> {
    auto first = co_await t->signedIn("p-member", "stats", t->member_.token);
    const auto a = co_await samples(first.get(), 6);
    // This viewer joins only after the first has read six samples, so the numbers it sees reveal
    // which upstream feeds it.
    auto second = co_await t->signedIn("p-member", "stats", t->owner_.token);
    auto other = co_await t->signedIn("p-owner", "stats", t->owner_.token);
    const auto b = co_await samples(second.get(), 3);
    // Only the arrival of a sample matters here: it shows that the second project's upstream is
    // running before the streams are counted.
    co_await samples(other.get(), 1);
    EXPECT_EQ(t->engine_.openedOf("stats"), 2);  // one per project
    EXPECT_EQ(t->hub_->stats().size(), 2u);
    // Both see the same numbered samples, in order, from the one upstream.
    EXPECT_EQ(a.size(), 6u);
    EXPECT_EQ(b.size(), 3u);
    if (a.size() != 6u || b.size() != 3u) co_return;
    for (std::size_t i = 1; i < a.size(); ++i) EXPECT_EQ(a[i], a[i - 1] + 1);
    EXPECT_EQ(b[1], b[0] + 1);
    // If the first viewer stopped at 6, this one begins at 7 or later.
    EXPECT_GT(b[0], a.back());  // joined the running upstream; its own would count from 1 again

    // A viewer leaving does not end the upstream; its end closes every viewer and the entry.
    co_await first->close();
    // The first viewer has left, and a further sample for the second shows that the shared
    // upstream carries on.
    EXPECT_EQ((co_await samples(second.get(), 1)).size(), 1u);
    EXPECT_EQ(t->hub_->stats().size(), 2u);
    t->engine_.endStats = true;
    EXPECT_TRUE(co_await closedWithin(second.get(), std::chrono::seconds(3)));
    EXPECT_TRUE(co_await closedWithin(other.get(), std::chrono::seconds(3)));
    // The registry must be empty before the flag is cleared. Otherwise the next viewer could join
    // an entry that is on its way out, and no new upstream would be opened.
    const bool removed = co_await registryEmpties(t->hub_.get());
    EXPECT_TRUE(removed);

    // The next viewer starts a new upstream.
    t->engine_.endStats = false;
    auto again = co_await t->signedIn("p-member", "stats", t->member_.token);
    EXPECT_EQ((co_await samples(again.get(), 1)).size(), 1u);
    // Two from the first round and one for the viewer who came back.
    EXPECT_EQ(t->engine_.openedOf("stats"), 3);
  });
}

awaitable<bool> statsLeftReaches(Engine* e, int count, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    {
      std::lock_guard lock(e->m);
      if (e->statsLeft >= count) co_return true;
    }
    co_await sleepFor(std::chrono::milliseconds(50));
  }
  co_return false;
}

TEST_F(StreamTest, AStatisticsUpstreamEndsAfterItsLastViewerLeaves) {
  statsGrace_ = std::chrono::milliseconds(500);
  run([](StreamTest* t) -> awaitable<void> {
    auto first = co_await t->signedIn("p-member", "stats", t->member_.token);
    auto second = co_await t->signedIn("p-member", "stats", t->owner_.token);
    EXPECT_EQ((co_await samples(first.get(), 1)).size(), 1u);
    EXPECT_EQ((co_await samples(second.get(), 1)).size(), 1u);
    co_await first->close();
    // One viewer left of two: the upstream stays well past the grace period.
    const bool early = co_await statsLeftReaches(&t->engine_, 1, std::chrono::milliseconds(1200));
    EXPECT_FALSE(early);
    EXPECT_EQ(t->hub_->stats().size(), 1u);
    EXPECT_EQ((co_await samples(second.get(), 1)).size(), 1u);

    // A viewer back within the grace period finds the same upstream.
    co_await second->close();
    co_await sleepFor(std::chrono::milliseconds(200));
    auto back = co_await t->signedIn("p-member", "stats", t->member_.token);
    EXPECT_EQ((co_await samples(back.get(), 1)).size(), 1u);
    EXPECT_EQ(t->engine_.openedOf("stats"), 1);

    co_await back->close();
    const bool left = co_await statsLeftReaches(&t->engine_, 1, std::chrono::seconds(3));
    EXPECT_TRUE(left) << "the engine's statistics stream outlived every viewer";
    const bool removed = co_await registryEmpties(t->hub_.get());
    EXPECT_TRUE(removed);
  });
}

}  // namespace
}  // namespace qv::test
