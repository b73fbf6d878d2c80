// One browser socket: the opening checks, then either a relay to its own engine stream
// (terminal, logs) or a subscription to the project's shared statistics.
#include "auth/auth.hpp"
#include "engine/engine_client.hpp"
#include "qv/deadline.hpp"
#include "qv/error.hpp"
#include "qv/http_client.hpp"
#include "store/database.hpp"
#include "store/projects.hpp"
#include "stream/internal/streams.hpp"
#include "stream/stream.hpp"

namespace qv::stream {

namespace {

using http::WebSocket;
using Clock = std::chrono::steady_clock;

constexpr auto kEngineConnectLimit = std::chrono::seconds(10);
// After the close handshakes have had this long, the browser's socket is cut.
constexpr auto kCloseGrace = std::chrono::seconds(5);

bool isScope(std::string_view scope) {
  return scope == "terminal" || scope == "logs" || scope == "stats";
}

// The first message when it is a text message of exactly 64 characters.
awaitable<std::optional<std::string>> firstMessage(WebSocket* ws) {
  bool binary = false;
  auto message = co_await ws->read(&binary);
  if (!message || binary || message->size() != kAccessTokenChars) co_return std::nullopt;
  co_return message;
}

// The user when the session behind `authorization` is valid and may see the project; `refusal`
// (when given) tells a session that is not valid from a project out of reach.
awaitable<std::optional<auth::User>> checkAccess(Hub* hub, const std::string& authorization,
                                                 const std::string& project,
                                                 std::uint16_t* refusal = nullptr) {
  std::uint16_t code = kCloseSignIn;
  std::optional<auth::User> user;
  try {
    user = co_await hub->db().run(
        [&authorization, &project, &code](db::Connection& c) -> std::optional<auth::User> {
          auth::User user = auth::requireUserByHeader(c, authorization);
          code = kCloseNotFound;
          if (!store::projects::findVisible(c, project, user.id, user.owner())) return std::nullopt;
          return user;
        });
  } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch)
    // an invalid session, or a database that cannot tell: both end the stream
  }
  if (refusal && !user) *refusal = code;
  co_return user;
}

awaitable<void> refuse(WebSocket* ws, std::uint16_t code) {
  const Error why = code == kCloseSignIn ? api::unauthorised() : api::notFound();
  co_await ws->close(code, why.message());
}

// What the tasks of one browser socket share; touched only on the socket's strand.
struct Session {
  Session(Hub* hub, WebSocket* browser, std::string authorization, std::string project,
          const asio::any_io_executor& ex)
      : hub(hub),
        browser(browser),
        authorization(std::move(authorization)),
        project(std::move(project)),
        timer(ex),
        ended(ex, 8) {}
  Hub* hub;
  WebSocket* browser;
  std::string authorization;
  std::string project;
  std::unique_ptr<http::WebSocketClient> engine;    // terminal and logs
  std::shared_ptr<Broadcast::Receiver> statistics;  // stats
  bool terminal = false;
  bool stopping = false;
  std::uint16_t closeCode = 1000;  // what the browser's close says
  asio::steady_timer timer;
  asio::experimental::concurrent_channel<void(boost::system::error_code)> ended;
};

struct TaskEnded {
  Session* session;
  void operator()(const std::exception_ptr&) const { session->ended.try_send(boost::system::error_code{}); }
};

// The periodic re-check; the first tick comes at once.
awaitable<void> recheck(Session* s) {
  while (!s->stopping) {
    auto user = co_await checkAccess(s->hub, s->authorization, s->project, &s->closeCode);
    if (!user || s->stopping) co_return;
    s->timer.expires_after(s->hub->recheckPeriod());
    auto [ec] = co_await s->timer.async_wait(asio::as_tuple(use_awaitable));
    if (ec) co_return;
  }
}

// Engine → browser: text as text, binary as binary (pings and pongs never reach read).
awaitable<void> engineToBrowser(Session* s) {
  for (;;) {
    bool binary = false;
    auto message = co_await s->engine->read(&binary);
    if (!message) co_return;
    if (binary) {
      co_await s->browser->writeBinary(*message);
    } else {
      co_await s->browser->writeText(*message);
    }
  }
}

// Browser → engine: only a terminal's text messages pass; the rest is ignored.
awaitable<void> browserToEngine(Session* s) {
  for (;;) {
    bool binary = false;
    auto message = co_await s->browser->read(&binary);
    if (!message) co_return;
    if (s->terminal && !binary) co_await s->engine->writeText(*message);
  }
}

awaitable<void> statisticsToBrowser(Session* s) {
  for (;;) {
    auto message = co_await s->statistics->next();
    if (!message) co_return;
    co_await s->browser->writeText(*message);
  }
}

awaitable<void> closeUpstream(http::WebSocketClient* engine) {
  try {
    co_await engine->close();
  } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch)
    // an upstream that failed is gone already
  }
}

awaitable<void> closeEngine(Session* s) {
  co_await s->engine->close();
}

awaitable<void> closeBrowser(Session* s) {
  if (s->closeCode == 1000) {
    co_await s->browser->close();
  } else {
    co_await refuse(s->browser, s->closeCode);
  }
}

awaitable<void> nextEnd(Session* s) {
  auto [ec] = co_await s->ended.async_receive(asio::as_tuple(use_awaitable));
  (void)ec;
}

void startTask(Session* s, int* running, awaitable<void> task) {
  asio::co_spawn(s->timer.get_executor(), std::move(task), TaskEnded{s});
  ++*running;
}

// Runs the session's tasks until the first ends, then closes both sides and waits for the rest.
awaitable<void> runTasks(Session* s) {
  int running = 0;
  startTask(s, &running, recheck(s));
  startTask(s, &running, s->engine ? engineToBrowser(s) : statisticsToBrowser(s));
  startTask(s, &running, browserToEngine(s));

  co_await nextEnd(s);
  --running;
  s->stopping = true;
  s->timer.cancel();
  if (s->statistics) s->statistics->stop();
  if (s->engine) startTask(s, &running, closeEngine(s));
  startTask(s, &running, closeBrowser(s));
  bool cut = false;
  while (running > 0) {
    auto waited = co_await withinLimit(nextEnd(s), kCloseGrace);
    if (waited) {
      --running;
    } else if (!cut) {
      // A browser that neither reads nor answers the close must not hold the tasks.
      boost::system::error_code ec;
      boost::beast::get_lowest_layer(s->browser->stream()).socket().close(ec);
      cut = true;
    }
  }
}

// Whether an upstream without viewers since `alone` (when set) has outstayed the grace period;
// then its entry is gone. Sets `alone` when the last viewer has just left.
bool outstayed(Hub* hub, const std::string& project, Broadcast* channel,
               std::optional<Clock::time_point>* alone) {
  if (channel->watchers() > 0) {
    alone->reset();
    return false;
  }
  if (!*alone) *alone = Clock::now();
  return Clock::now() - **alone >= hub->statsGrace() && hub->stats().removeUnwatched(project, channel);
}

// The statistics upstream of one project: its samples go to every subscriber until the engine
// stream ends or nobody has watched for the grace period; then the entry goes and the channel
// closes. The engine sends a sample a second, so the check after each one is timely.
awaitable<void> statisticsUpstream(std::shared_ptr<Hub> hub, std::string project, std::string token,
                                   std::shared_ptr<Broadcast> channel) {
  std::unique_ptr<http::WebSocketClient> engine;
  try {
    engine = co_await hub->engine().openStream("stats", token, 1024 * 1024, kEngineConnectLimit);
    engine->keepAlive(http::kWebSocketIdle);  // a silent agent ends the upstream
    std::optional<Clock::time_point> alone;
    for (;;) {
      bool binary = false;
      auto message = co_await engine->read(&binary);
      if (!message) break;
      if (!binary) channel->send(std::move(*message));
      if (outstayed(hub.get(), project, channel.get(), &alone)) break;
    }
  } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch)
    // a refused or failed upstream ends like a closed one
  }
  hub->stats().remove(project, channel.get());
  channel->close();
  if (engine) co_await closeUpstream(engine.get());
}

awaitable<void> serve(std::shared_ptr<Hub> hub, WebSocket& ws, http::Context& ctx) {
  const std::string project(ctx.param("id"));
  const std::string scope(ctx.param("scope"));
  if (!isScope(scope)) {
    co_await ws.close(kCloseUnknownStream, "Unknown stream.");
    co_return;
  }

  // Until the session is proven, a message longer than a token ends the stream at its header.
  ws.setReadLimit(kFirstMessageBytes);
  // No message within the limit and a closed socket end the stream alike.
  auto first = co_await withinLimit(firstMessage(&ws), kFirstMessageLimit);
  const std::optional<std::string> sessionToken = first.value_or(std::nullopt);
  if (!sessionToken) {
    co_await refuse(&ws, kCloseSignIn);
    co_return;
  }
  const std::string authorization = "Bearer " + *sessionToken;
  std::uint16_t refusal = 0;
  auto user = co_await checkAccess(hub.get(), authorization, project, &refusal);
  if (!user) {
    co_await refuse(&ws, refusal);
    co_return;
  }
  ws.setReadLimit(kBrowserMessageBytes);
  std::string offline;
  try {
    co_await hub->engine().identityCheck();
  } catch (const std::exception& e) {
    offline = e.what();  // an engine that is offline or foreign closes the stream
  }
  if (!offline.empty()) {
    co_await ws.close(kCloseEngine, offline);
    co_return;
  }
  const std::string token = hub->engine().streamToken(project, user->id, scope, auth::now());

  const auto ex = co_await asio::this_coro::executor;
  Session session(hub.get(), &ws, authorization, project, ex);
  if (scope == "stats") {
    std::shared_ptr<Broadcast> created;
    session.statistics = hub->stats().join(project, ex, &created);
    if (created) asio::co_spawn(ex, statisticsUpstream(hub, project, token, created), asio::detached);
  } else {
    session.terminal = scope == "terminal";
    try {
      session.engine = co_await hub->engine().openStream(scope, token, 16 * 1024 * 1024, kEngineConnectLimit);
    } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch)
      // a refused engine stream closes the browser's socket below
    }
    if (!session.engine) {
      co_await ws.close(kCloseEngine, "The workload engine refused the stream.");
      co_return;
    }
    session.engine->keepAlive(http::kWebSocketIdle);  // a silent agent ends the stream
  }
  co_await runTasks(&session);
}

}  // namespace

Hub::Hub(std::shared_ptr<store::Database> db, std::shared_ptr<const engine::EngineClient> engine,
         std::chrono::steady_clock::duration recheck, std::chrono::steady_clock::duration statsGrace)
    : db_(std::move(db)),
      engine_(std::move(engine)),
      recheck_(recheck),
      statsGrace_(statsGrace),
      stats_(std::make_shared<StatsRegistry>()) {}

void addRoutes(http::Router& router, std::shared_ptr<Hub> hub) {
  router.addWebSocket("/api/stream/{id}/{scope}",
                      [hub](WebSocket& ws, http::Context& ctx) { return serve(hub, ws, ctx); });
}

}  // namespace qv::stream
