/*
 * Runs the HTTP server over loopback connections, and checks the router, percent decoding and
 * error envelopes on their own. Most server tests hand a Router and ServerOptions to withServer,
 * then talk to its port through call, which uses the real client, or rawExchange, which sends
 * bytes as written and reads until the server closes. Replies are kept in locals outside the
 * coroutine and checked after the runtime has ended, because a fatal ASSERT returns from its
 * function with a plain return, which a coroutine does not allow.
 */
#include "http_fixture.hpp"
#include "qv/deadline.hpp"
#include "qv/error.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <charconv>
#include <mutex>

namespace {

using namespace qv::http;
using qv::awaitable;
using qv::test::rawExchange;
using qv::test::urlFor;
using qv::test::withServer;

// Answers 200 with one capture of the path as text. The name is captured by value because the
// handler is used long after this call has returned. Routes built with "none" have no such capture
// and answer with an empty body.
Handler echoParam(std::string name) {
  return [name](Context& ctx) -> awaitable<Response> {
    co_return textResponse(200, std::string(ctx.param(name)));
  };
}

// Most paths here exist for one method, which is what gives the tests their 405 answers:
// /api/projects has no POST, and the start route has no GET.
Router sampleRouter() {
  Router r;
  r.add(Verb::get, "/", echoParam("none"));
  r.add(Verb::get, "/api/projects", echoParam("none"));
  r.add(Verb::get, "/api/projects/{id}", echoParam("id"));
  r.add(Verb::post, "/api/projects/{id}/start", echoParam("id"));
  r.add(Verb::get, "/instance/{nonce}", echoParam("nonce"));
  r.addWebSocket("/ws/term/{id}", [](WebSocket&, Context&) -> awaitable<void> { co_return; });
  return r;
}

TEST(RouterTest, MatchTable) {
  enum Kind { kHandler, kWs, k405, k404 };
  const struct {
    Verb method;
    const char* path;
    bool upgrade;
    Kind kind;
    const char* param;  // expected value of the route's only capture
  } cases[] = {
      {Verb::get, "/", false, kHandler, nullptr},
      {Verb::get, "/api/projects", false, kHandler, nullptr},
      {Verb::post, "/api/projects", false, k405, nullptr},
      {Verb::get, "/api/projects/a%20b", false, kHandler, "a b"},
      {Verb::get, "/api/projects/%2Fx", false, kHandler, "/x"},
      {Verb::get, "/api/projects/a%2", false, k404, nullptr},
      {Verb::get, "/api/projects/a%zz", false, k404, nullptr},
      {Verb::post, "/api/projects/p1/start", false, kHandler, "p1"},
      {Verb::get, "/api/projects/p1/start", false, k405, nullptr},
      {Verb::get, "/instance/abc", false, kHandler, "abc"},
      {Verb::get, "/instance/", false, k404, nullptr},
      {Verb::get, "/instance/abc/", false, k404, nullptr},
      {Verb::get, "/instance", false, k404, nullptr},
      {Verb::get, "/ws/term/7", true, kWs, "7"},
      {Verb::get, "/ws/term/7", false, kWs, "7"},
      {Verb::post, "/ws/term/7", false, k405, nullptr},
      {Verb::get, "/nope", false, k404, nullptr},
      {Verb::get, "", false, k404, nullptr},
      // HEAD is answered by the GET route of the path
      {Verb::head, "/api/projects", false, kHandler, nullptr},
      {Verb::head, "/api/projects/a%20b", false, kHandler, "a b"},
      {Verb::head, "/api/projects/p1/start", false, k405, nullptr},
      {Verb::head, "/ws/term/7", false, k405, nullptr},
      {Verb::head, "/nope", false, k404, nullptr},
  };
  const Router router = sampleRouter();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto m = router.match(c.method, c.path, c.upgrade);
    // The order of these tests is the meaning of a match: a handler, else a WebSocket route, else
    // a path known under another method. A WebSocket route matches a GET without an upgrade too,
    // which lets the server answer 426 instead of 404.
    Kind kind = m.handler ? kHandler : m.ws ? kWs : m.pathKnown ? k405 : k404;
    EXPECT_EQ(kind, c.kind);
    if (c.param) {
      ASSERT_EQ(m.params.size(), 1u);
      // The path is split before it is decoded, so an escaped slash stays inside its segment:
      // "/api/projects/%2Fx" gives the single capture "/x".
      EXPECT_EQ(m.params[0].second, c.param);
    } else {
      // Refusals leave no captures behind. GET /api/projects/p1/start fits the pattern of the POST
      // route, yet its 405 comes with an empty list.
      EXPECT_TRUE(m.params.empty());
    }
  }
}

TEST(RouterTest, PercentDecode) {
  EXPECT_EQ(percentDecode("a%20b%2fc"), "a b/c");
  // A plus sign stays a plus sign here; reading it as a space belongs to form encoding, not to
  // this function.
  EXPECT_EQ(percentDecode("plain+text"), "plain+text");
  EXPECT_EQ(percentDecode("%41%4a"), "AJ");
  // Each percent sign needs two hex digits after it. One bad escape fails the whole text: "abc%"
  // gives nullopt, not "abc".
  for (const char* bad : {"%", "%4", "abc%", "%g0", "%0g"})
    EXPECT_EQ(percentDecode(bad), std::nullopt) << bad;
}

// The parts of an answer that the tests compare. A header that was not sent is held as an empty
// string, so the 404 and 405 cases expect an empty contentType.
struct Reply {
  unsigned status = 0;
  std::string body, contentType, decorated;
};

// Takes its strings by value because a coroutine keeps references as they are, and a temporary
// argument could be gone after a suspension. Each call makes its own client, so the cases share no
// client state.
awaitable<Reply> call(unsigned short port, Verb method, std::string path, std::string body = {}) {
  qv::http::HttpClient client;
  ClientRequest req;
  req.method = method;
  req.url = urlFor(port, path);
  req.body = std::move(body);
  auto res = co_await client.send(std::move(req));
  co_return Reply{res.status, res.body, std::string(res.header("content-type")),
                  std::string(res.header("x-decorated"))};
}

Router errorRouter() {
  Router r = sampleRouter();
  // bodyObject does the refusing here: text that does not parse gives 400 and JSON that is not an
  // object gives 422, both without any code in the handler.
  r.add(Verb::post, "/json",
        [](Context& ctx) -> awaitable<Response> { co_return jsonResponse(ctx.bodyObject()); });
  // With no co_await or co_return in it, this lambda is a plain function and throws while it is
  // being called, before there is an awaitable. The server has to catch around the call as well as
  // around the await. The same goes for /throw.
  r.add(Verb::get, "/error", [](Context&) -> awaitable<Response> { throw qv::Error("Name taken.", 409); });
  r.add(Verb::get, "/throw", [](Context&) -> awaitable<Response> { throw std::runtime_error("boom"); });
  // Answers with the size instead of the body, so the test can see that a large upload arrived
  // whole without sending it back.
  r.add(Verb::post, "/echo", [](Context& ctx) -> awaitable<Response> {
    co_return textResponse(200, std::to_string(ctx.request.body().size()));
  });
  return r;
}

// Marks answers with a header, so that a test can tell which of them went through the decorate
// hook. The other options keep their defaults, the body limit among them.
ServerOptions decorated() {
  ServerOptions options;
  options.middleware.decorate = [](Response& res) { res.set("X-Decorated", "yes"); };
  return options;
}

// Every answer after the gate is decorated, whether from a handler or the server itself.
TEST(HttpServerTest, RoutesAndErrorEnvelopes) {
  const struct {
    Verb method;
    const char* path;
    std::string body;
    Reply want;
  } cases[] = {
      {Verb::get, "/api/projects/a%20b", "", {200, "a b", "text/plain; charset=utf-8", "yes"}},
      {Verb::get, "/api/projects?view=all", "", {200, "", "text/plain; charset=utf-8", "yes"}},
      {Verb::get, "/nope", "", {404, "", "", "yes"}},
      {Verb::delete_, "/api/projects", "", {405, "", "", "yes"}},
      {Verb::get,
       "/ws/term/1",
       "",
       {426, "This endpoint expects a WebSocket upgrade.", "text/plain; charset=utf-8", "yes"}},
      {Verb::post, "/json", "{\"a\":1}", {200, "{\"a\":1}", "application/json", "yes"}},
      {Verb::post, "/json", "[1]", {422, "Expected a JSON object.", "text/plain; charset=utf-8", "yes"}},
      {Verb::get, "/error", "", {409, "{\"error\":\"Name taken.\"}", "application/json", "yes"}},
      {Verb::get, "/throw", "", {400, "{\"error\":\"boom\"}", "application/json", "yes"}},
      {Verb::post,
       "/echo",
       std::string(2 * 1024 * 1024, 'x'),
       {413, "Request body too large.", "text/plain; charset=utf-8", "yes"}},
      {Verb::post,
       "/echo",
       std::string(1024 * 1024, 'x'),
       {200, "1048576", "text/plain; charset=utf-8", "yes"}},
  };
  std::vector<Reply> got;
  Reply invalidJson;
  std::string malformed;
  withServer(errorRouter(), decorated(), [&](unsigned short port) -> awaitable<void> {
    // One call at a time, so got[i] belongs to cases[i]. The two /echo cases bracket the default
    // body limit: 1 MiB passes and 2 MiB is refused.
    for (const auto& c : cases) got.push_back(co_await call(port, c.method, c.path, c.body));
    invalidJson = co_await call(port, Verb::post, "/json", "{nope");
    // Our client refuses to send a malformed escape, so this one goes raw.
    malformed =
        co_await rawExchange(port, "GET /api/projects/a%2 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  });
  // The loop below runs over got, so without this check a missing reply would go unnoticed.
  ASSERT_EQ(got.size(), std::size(cases));
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(cases[i].path);
    EXPECT_EQ(got[i].status, cases[i].want.status);
    EXPECT_EQ(got[i].body, cases[i].want.body);
    EXPECT_EQ(got[i].contentType, cases[i].want.contentType);
    EXPECT_EQ(got[i].decorated, cases[i].want.decorated);
  }
  EXPECT_EQ(invalidJson.status, 400u);
  EXPECT_TRUE(invalidJson.body.starts_with("Invalid JSON: ")) << invalidJson.body;
  EXPECT_TRUE(malformed.starts_with("HTTP/1.1 404")) << malformed;
  // Content-Length: 0 followed by the blank line ends the reply, which shows that the refusal has
  // no body.
  EXPECT_TRUE(malformed.ends_with("Content-Length: 0\r\n\r\n")) << malformed;
}

TEST(HttpServerTest, OnErrorReplacesTheDefaultEnvelope) {
  ServerOptions options;
  // Rethrowing is how the type behind an exception_ptr is found. The 418 differs from the 409
  // carried by the error, so a reply with it can only come from this hook.
  options.middleware.onError = [](std::exception_ptr e) {
    try {
      std::rethrow_exception(e);
    } catch (const qv::Error& err) {
      return jsonResponse(boost::json::object{{"message", err.message()}}, 418);
    } catch (...) {
      return emptyResponse(500);
    }
  };
  Reply error, reject;
  withServer(errorRouter(), options, [&](unsigned short port) -> awaitable<void> {
    error = co_await call(port, Verb::get, "/error");
    // An empty array is valid JSON but no object, so bodyObject refuses it with 422.
    reject = co_await call(port, Verb::post, "/json", "[]");
  });
  EXPECT_EQ(error.status, 418u);
  EXPECT_EQ(error.body, "{\"message\":\"Name taken.\"}");
  EXPECT_EQ(reject.status, 422u);  // plain refusals stay outside the error hook
}

// Each server's rules over the same failures: the dashboard never answers 500, the agent keeps
// only 4xx and 5xx statuses and names what has no text.
TEST(ErrorEnvelopeTest, RulesPerServer) {
  const ErrorRules dashboard{.otherStatus = 400, .unknownStatus = 400};
  // With errorStatusChecked, a status outside 4xx and 5xx is replaced while the text is kept: 302
  // with "odd" becomes 500 with "odd". The 404 is in range and passes through.
  const ErrorRules agent{.otherStatus = 500,
                         .unknownStatus = 500,
                         .errorStatusChecked = true,
                         .unknownText = "internal error",
                         .emptyText = "internal error"};
  // emptyText steps in for an Error without a message, and unknownText for a thrown value that is
  // no exception object, such as the int 42. The dashboard sets neither, and its 42 is reported as
  // "Internal error."
  const struct {
    std::exception_ptr failure;
    const ErrorRules* rules;
    unsigned status;
    std::string body;
  } cases[] = {
      {std::make_exception_ptr(qv::Error("Name taken.", 409)), &dashboard, 409, R"({"error":"Name taken."})"},
      {std::make_exception_ptr(std::runtime_error("boom")), &dashboard, 400, R"({"error":"boom"})"},
      {std::make_exception_ptr(42), &dashboard, 400, R"({"error":"Internal error."})"},
      {std::make_exception_ptr(qv::Error("odd", 302)), &agent, 500, R"({"error":"odd"})"},
      {std::make_exception_ptr(qv::Error("", 404)), &agent, 404, R"({"error":"internal error"})"},
      {std::make_exception_ptr(std::runtime_error("boom")), &agent, 500, R"({"error":"boom"})"},
      {std::make_exception_ptr(42), &agent, 500, R"({"error":"internal error"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto reply = errorEnvelope(c.failure, *c.rules);
    EXPECT_EQ(reply.result_int(), c.status);
    EXPECT_EQ(reply.body(), c.body);
  }
}

awaitable<void> stopLater(Server* server, qv::CancelSignal* inHandler) {
  // Waits until the handler has begun, so that stop meets a request in progress; stopping earlier
  // could end the server before the request arrives. The ten seconds given to stop are far more
  // than the handler's 300 ms.
  co_await inHandler->wait();
  co_await server->stop(std::chrono::seconds(10));
}

// A stop lets the request in hand finish, takes no new one, and ends the accept loop.
TEST(HttpServerTest, StopFinishesTheRequestInHand) {
  qv::CancelSignal inHandler;
  Router router;
  router.add(Verb::get, "/slow", [&inHandler](Context&) -> awaitable<Response> {
    // The signal is used to say that the handler is running. It wakes stopLater, so the stop
    // begins while this handler is asleep.
    inHandler.cancel();
    co_await qv::sleepFor(std::chrono::milliseconds(300));
    co_return textResponse(200, "done");
  });
  Reply slow;
  std::atomic<bool> served = false;
  // A value that no exchange gives, so the final check for "" also proves that the late request
  // was tried.
  std::string late = "unset";
  qv::Runtime runtime;
  runtime.run([&]() -> awaitable<int> {
    auto acceptor = qv::test::loopbackAcceptor(co_await boost::asio::this_coro::executor);
    const auto port = acceptor.local_endpoint().port();
    Server server(std::move(router), {});
    auto ex = co_await boost::asio::this_coro::executor;
    // A completion handler instead of detached: it runs when serve ends, whether by returning or
    // by throwing, and so tells the test that the accept loop is over.
    boost::asio::co_spawn(ex, server.serve(std::move(acceptor)),
                          [&served](std::exception_ptr) { served = true; });
    boost::asio::co_spawn(ex, stopLater(&server, &inHandler), boost::asio::detached);
    // The order matters: first the reply in hand, then the end of serve, then the late request.
    // Tried any earlier, the late one might still be accepted.
    slow = co_await call(port, Verb::get, "/slow", "");
    while (!served) co_await qv::sleepFor(std::chrono::milliseconds(5));
    try {
      // Either a refused connection or one closed without an answer leaves late empty.
      late = co_await rawExchange(port, "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
    } catch (const std::exception&) {
      late = "";  // refused: nothing listens
    }
    co_return 0;
  });
  EXPECT_EQ(slow.status, 200u);
  EXPECT_EQ(slow.body, "done");
  EXPECT_TRUE(served);
  EXPECT_EQ(late, "");
}

// The gate sees the head first: it refuses before routing, before the body is read, and its
// refusals are not decorated.
TEST(HttpServerTest, GateRunsBeforeRoutingAndBody) {
  std::mutex m;
  std::vector<std::string> events;
  // The hooks and the handler append through this one function under the lock, so events holds the
  // order in which they ran.
  auto note = [&](std::string e) {
    std::lock_guard lock(m);
    events.push_back(std::move(e));
  };
  ServerOptions options;
  // Small enough that the 32-byte chunk sent below goes over it.
  options.bodyLimit = 16;
  options.middleware.gate = [&](const RequestHead& head) -> std::optional<Response> {
    note("gate " + std::string(head.target()));
    // nullopt lets the request go on; a Response ends it here. Just the requests that carry
    // X-Block are refused.
    if (head.find("X-Block") == head.end()) return std::nullopt;
    return textResponse(403, "blocked");
  };
  options.middleware.decorate = [&](Response& res) {
    note("decorate " + std::to_string(res.result_int()));
    res.set("X-Decorated", "yes");
  };
  Router router;
  router.add(Verb::get, "/ok", [&](Context&) -> awaitable<Response> {
    note("handler");
    co_return textResponse(200, "fine");
  });
  std::string blockedUnknown, blockedHuge, tooLarge, chunked;
  withServer(std::move(router), options, [&](unsigned short port) -> awaitable<void> {
    co_await call(port, Verb::get, "/ok");
    // /missing has no route, so a 403 instead of a 404 shows that the gate ran before routing.
    blockedUnknown = co_await rawExchange(
        port, "GET /missing HTTP/1.1\r\nHost: x\r\nX-Block: 1\r\nConnection: close\r\n\r\n");
    // Neither answer may wait for a body that is never sent.
    blockedHuge = co_await rawExchange(
        port, "POST /ok HTTP/1.1\r\nHost: x\r\nX-Block: 1\r\nContent-Length: 100000000\r\n\r\n");
    // Declares 100000000 bytes and sends none. The answer can therefore rest on the Content-Length
    // alone, against the limit of 16.
    tooLarge = co_await rawExchange(port, "GET /ok HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n\r\n");
    // A chunked body declares no total, so the limit has to act while reading: hex 20 is 32 bytes,
    // twice what is allowed.
    chunked = co_await rawExchange(port,
                                   "GET /ok HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                                   "20\r\n0123456789abcdef0123456789abcdef\r\n0\r\n\r\n");
  });
  // Five requests leave nine entries. The handler ran for the first alone; the two blocked ones
  // show just their gate, and the two 413 answers show gate and decorate with no handler between.
  EXPECT_EQ(events,
            (std::vector<std::string>{"gate /ok", "handler", "decorate 200", "gate /missing", "gate /ok",
                                      "gate /ok", "decorate 413", "gate /ok", "decorate 413"}));
  EXPECT_TRUE(blockedUnknown.starts_with("HTTP/1.1 403")) << blockedUnknown;
  EXPECT_EQ(blockedUnknown.find("X-Decorated"), std::string::npos);
  EXPECT_TRUE(blockedHuge.starts_with("HTTP/1.1 403")) << blockedHuge;
  // The declared body was not read, so the connection cannot be used again: bytes arriving later
  // would be taken for the next request.
  EXPECT_NE(blockedHuge.find("Connection: close"), std::string::npos);
  EXPECT_TRUE(tooLarge.starts_with("HTTP/1.1 413")) << tooLarge;
  EXPECT_TRUE(chunked.starts_with("HTTP/1.1 413")) << chunked;
}

TEST(HttpServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  std::string reply;
  withServer(sampleRouter(), {}, [&](unsigned short port) -> awaitable<void> {
    // All three requests go out in one write, so the server must keep what it has read past the
    // first head. The last one asks for a close, without which rawExchange would go on waiting.
    reply = co_await rawExchange(port,
                                 "GET /api/projects/one HTTP/1.1\r\nHost: x\r\n\r\n"
                                 "GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n"
                                 "GET /api/projects/two HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  });
  // The blank line ends the header, so this finds "one" as the start of a body and not somewhere
  // in a header.
  auto first = reply.find("\r\n\r\none");
  auto second = reply.find("HTTP/1.1 404 Not Found");
  auto third = reply.find("\r\n\r\ntwo");
  EXPECT_NE(first, std::string::npos) << reply;
  EXPECT_NE(second, std::string::npos) << reply;
  EXPECT_NE(third, std::string::npos) << reply;
  // Replies come in the order of the requests, and the 404 in the middle does not end the
  // connection.
  EXPECT_TRUE(first < second && second < third) << reply;
}

// A HEAD reply is the GET reply's header, length included, without the body; the connection
// then carries on with the next request.
TEST(HttpServerTest, HeadAnswersAsGetWithoutTheBody) {
  Router r = sampleRouter();
  // The same handler serves GET and HEAD. For HEAD its beginReply sends the header, and what
  // writeReply is given must not reach the connection, or it would be read as part of the next
  // reply.
  r.add(Verb::get, "/stream", [](Context& ctx) -> awaitable<Response> {
    co_await ctx.beginReply(textResponse(200, ""));
    co_await ctx.writeReply("streamed");
    co_await ctx.endReply();
    co_return emptyResponse(500);
  });
  std::string reply;
  withServer(r, decorated(), [&](unsigned short port) -> awaitable<void> {
    reply = co_await rawExchange(port,
                                 "HEAD /api/projects/abcdef HTTP/1.1\r\nHost: x\r\n\r\n"
                                 "HEAD /stream HTTP/1.1\r\nHost: x\r\n\r\n"
                                 "HEAD /api/projects/p1/start HTTP/1.1\r\nHost: x\r\n\r\n"
                                 "GET /api/projects/next HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  });
  const auto head = reply.find("HTTP/1.1 200 OK\r\n");
  const auto stream = reply.find("HTTP/1.1 200 OK\r\n", head + 1);
  const auto refused = reply.find("HTTP/1.1 405");
  const auto next = reply.find("HTTP/1.1 200 OK\r\n", refused);
  // npos is the largest value of its type, so a missing reply breaks the chain of comparisons by
  // itself; just the last position needs its own test.
  ASSERT_TRUE(head == 0 && head < stream && stream < refused && refused < next && next != std::string::npos)
      << reply;
  const std::string first = reply.substr(0, stream);
  // Six is the length of "abcdef", the body that a GET would have sent.
  EXPECT_NE(first.find("Content-Length: 6\r\n"), std::string::npos) << first;
  EXPECT_NE(first.find("X-Decorated: yes\r\n"), std::string::npos) << first;
  // The text is cut where the next reply starts, so a body sent by mistake would stand after the
  // blank line.
  EXPECT_TRUE(first.ends_with("\r\n\r\n")) << "no body: " << first;
  const std::string streamed = reply.substr(stream, refused - stream);
  EXPECT_EQ(streamed.find("streamed"), std::string::npos) << streamed;
  EXPECT_TRUE(streamed.ends_with("\r\n\r\n")) << "no chunks: " << streamed;
  EXPECT_TRUE(reply.ends_with("\r\n\r\nnext")) << reply;
}

TEST(HttpServerTest, MalformedRequestGets400) {
  std::string reply;
  withServer(sampleRouter(), {}, [&](unsigned short port) -> awaitable<void> {
    // rawExchange returns once the connection ends, so this also shows that the server closes
    // after a request it cannot parse.
    reply = co_await rawExchange(port, "NOT A REQUEST\r\n\r\n");
  });
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 400")) << reply;
}

}  // namespace

// Streaming routes read the body piece by piece under their own limit and may stream the reply;
// the refusal hook formats the server's own refusals.
// With read deadlines a client that stalls in its head, sits idle, or stops in the middle of a
// body (buffered or streamed) is let go; a server without them (the dashboard) keeps waiting.
TEST(HttpServerTest, ReadDeadlinesLetStalledClientsGo) {
  std::atomic<int> streamedFailure{0};
  Router r;
  r.add(Verb::post, "/buffered", [](Context&) -> awaitable<Response> { co_return emptyResponse(204); });
  r.add(Verb::post, "/streamed",
        [&streamedFailure](Context& ctx) -> awaitable<Response> {
          try {
            // Drains the body without keeping it. An empty piece means the end of the body; a
            // client that stalls makes the read throw instead, which is why the loop stands in a
            // try.
            while (auto piece = co_await ctx.readBodyPiece()) {
            }
          } catch (const qv::Error& e) {
            streamedFailure = e.status();
          }
          co_return emptyResponse(204);
        },
        {.streamBody = true});
  ServerOptions options;
  // Both deadlines are short so that the four stalled cases run quickly one after another.
  options.deadlines = ReadDeadlines{std::chrono::milliseconds(200), std::chrono::milliseconds(200)};
  // Cut in the middle of a header name, so the blank line that ends a head does not come.
  const std::string stalledHead = "POST /buffered HTTP/1.1\r\nHost: x\r\nContent-Le";
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"a head that never ends", stalledHead},
      {"an idle connection", ""},
      {"a buffered body that stops", "POST /buffered HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n0123"},
      {"a streamed body that stops", "POST /streamed HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n0123"},
  };
  std::vector<bool> letGo;
  bool patientKept = false;
  withServer(r, options, [&](unsigned short port) -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto acceptor = qv::test::loopbackAcceptor(ex);
    const auto plainPort = acceptor.local_endpoint().port();
    // A second server with the same routes but no deadlines, running in the same runtime for
    // comparison.
    Server plain(r, ServerOptions{});
    boost::asio::co_spawn(ex, plain.serve(std::move(acceptor)), boost::asio::detached);
    qv::test::tcp::socket patient(ex);
    const qv::test::tcp::endpoint plainEnd(boost::asio::ip::make_address("127.0.0.1"), plainPort);
    co_await patient.async_connect(plainEnd, qv::use_awaitable);
    // Sent before the loop, so this connection stays stalled through all four cases and has
    // outlasted the 200 ms several times when it is checked.
    co_await boost::asio::async_write(patient, boost::asio::buffer(stalledHead), qv::use_awaitable);
    for (const auto& k : cases) {
      // rawExchange ends when the server closes, so a value means the client was let go. If the 30
      // s pass first the result is empty, and a hang becomes a failed check instead of a stuck
      // test.
      auto closed = co_await qv::withinLimit(rawExchange(port, k.bytes), std::chrono::seconds(30));
      letGo.push_back(closed.has_value());
    }
    // Far past the other server's deadlines, the connection without any is still open.
    boost::system::error_code ec;
    // Non-blocking, because a plain receive on an open and quiet connection would wait for good.
    // would_block then means open with nothing to read; a closed connection would report its end
    // instead.
    patient.non_blocking(true, ec);
    char byte = 0;
    patient.receive(boost::asio::buffer(&byte, 1), boost::asio::socket_base::message_peek, ec);
    patientKept = ec == boost::asio::error::would_block;
    // The patient client will not finish its head, so there is nothing to wait for and stop gets
    // no time.
    co_await plain.stop(std::chrono::milliseconds(0));
  });
  ASSERT_EQ(letGo.size(), std::size(cases));
  for (std::size_t i = 0; i < letGo.size(); ++i) EXPECT_TRUE(letGo[i]) << cases[i].name;
  // Just the streamed route stores a status: its handler sees the timeout as an Error with 408.
  // The buffered route's handler is not entered until the whole body has arrived.
  EXPECT_EQ(streamedFailure.load(), 408);
  EXPECT_TRUE(patientKept);
}

// Reads until the peer ends; raises `ended` then.
awaitable<void> readUntilEnd(qv::http::WebSocketClient* ws, std::atomic<bool>* ended) {
  for (;;) {
    const auto message = co_await ws->read();
    // An empty message means that the connection has ended. Reading without pause is also what
    // lets this client answer pings, since control frames are handled during a read.
    if (!message) break;
  }
  *ended = true;
}

// Counts pongs through a pointer, so that copies of this callback add to the same counter.
struct CountPongs {
  std::atomic<int>* pongs;
  void operator()(beast::websocket::frame_type kind, beast::string_view) const {
    if (kind == beast::websocket::frame_type::pong) ++*pongs;
  }
};

// A WebSocket peer that is there answers the pings and stays however quiet; one that answers
// nothing is let go once the idle limit has passed. The same holds from the client's end.
TEST(HttpServerTest, WebSocketsArePingedAndASilentPeerIsLetGo) {
  std::atomic<int> pongs{0};
  Router r;
  r.addWebSocket("/ws", [&pongs](WebSocket& ws, Context&) -> awaitable<void> {
    // Set before the first read, because the callback is run from within reads; a pong that came
    // earlier would not be counted.
    ws.stream().control_callback(CountPongs{&pongs});
    for (;;) {
      const auto message = co_await ws.read();
      if (!message) break;
    }
  });
  // A server of its own that pings nobody, with a route that reads nothing and so answers no ping.
  qv::CancelSignal never;
  Router deafRouter;
  // Waits without reading until the test cancels the signal. The connection stays open meanwhile,
  // so what the client meets is silence and not a close.
  deafRouter.addWebSocket("/deaf",
                          [&never](WebSocket&, Context&) -> awaitable<void> { co_await never.wait(); });
  ServerOptions options;
  options.webSocketIdle = std::chrono::seconds(4);
  // A complete handshake sent by hand. rawExchange then just collects bytes and knows nothing of
  // WebSocket frames, so it answers no ping and plays the silent peer.
  const std::string upgrade =
      "GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  std::optional<std::string> silentSaw;
  std::atomic<bool> liveEnded{false};
  bool liveKept = false;
  std::string deafFailure;
  int pongsSeen = 0;
  withServer(r, options, [&](unsigned short port) -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    HttpClient client;
    auto live = co_await client.connectWebSocket("ws://127.0.0.1:" + std::to_string(port) + "/ws");
    boost::asio::co_spawn(ex, readUntilEnd(live.get(), &liveEnded), boost::asio::detached);
    auto silent = co_await qv::withinLimit(rawExchange(port, upgrade), std::chrono::seconds(60));
    if (silent) silentSaw = *silent;
    // Waits up to 60 s (1200 times 50 ms) for two pongs, and stops as soon as they are there.
    for (int i = 0; i < 1200 && pongs < 2; ++i) co_await qv::sleepFor(std::chrono::milliseconds(50));
    pongsSeen = pongs;
    // Taken after the silent peer is gone and before the test closes anything itself. The live
    // client has sent no message at all, so its pongs are what kept it.
    liveKept = !liveEnded;

    auto acceptor = qv::test::loopbackAcceptor(ex);
    const auto deafPort = acceptor.local_endpoint().port();
    Server deafServer(deafRouter, ServerOptions{});
    boost::asio::co_spawn(ex, deafServer.serve(std::move(acceptor)), boost::asio::detached);
    auto deaf = co_await client.connectWebSocket("ws://127.0.0.1:" + std::to_string(deafPort) + "/deaf");
    // Now the client does the pinging, with its own limit of 2 s, against a server whose route
    // does not read.
    deaf->keepAlive(std::chrono::seconds(2));
    auto read = co_await qv::withinLimit(deaf->read(), std::chrono::seconds(60));
    // Two levels: the outer value is empty if 60 s passed, the inner one if the connection ended.
    // The reason is fetched for an ended connection alone; otherwise deafFailure stays empty and
    // its check fails.
    if (read && !*read) deafFailure = deaf->readFailure();
    // Releases the waiting handler before its server is stopped.
    never.cancel();
    co_await deafServer.stop(std::chrono::milliseconds(0));
    live->abort();
    // readUntilEnd works on a plain pointer into live, so it has to finish before live is
    // destroyed at the end of this body. The wait is limited to about 6 s.
    for (int i = 0; i < 1200 && !liveEnded; ++i) co_await qv::sleepFor(std::chrono::milliseconds(5));
  });
  ASSERT_TRUE(silentSaw) << "the silent peer was kept";
  EXPECT_TRUE(silentSaw->starts_with("HTTP/1.1 101")) << *silentSaw;
  // 0x89 is the first byte of an unfragmented ping frame: the final bit 0x80 plus opcode 9. The
  // handshake reply is plain ASCII and cannot contain it.
  EXPECT_NE(silentSaw->find('\x89'), std::string::npos) << "no ping was sent";
  EXPECT_GE(pongsSeen, 2);
  EXPECT_TRUE(liveKept) << "the answering peer was let go";
  EXPECT_EQ(deafFailure, "Timed out");
}

TEST(HttpServerTest, StreamingBodiesAndReplies) {
  Router r;
  r.add(Verb::post, "/count",
        [](Context& ctx) -> awaitable<Response> {
          // The sum depends on the order of the bytes, so lost, repeated or swapped pieces change
          // it. It may wrap, which is well defined for size_t and happens alike where the test
          // computes bigSum.
          std::size_t total = 0, pieces = 0, sum = 0;
          while (auto piece = co_await ctx.readBodyPiece()) {
            total += piece->size();
            ++pieces;
            for (unsigned char c : *piece) sum = sum * 31 + c;
          }
          co_return textResponse(200, std::to_string(total) + " in " + std::to_string(pieces) +
                                          " pieces, sum " + std::to_string(sum));
        },
        {.bodyLimit = 8 * 1024 * 1024, .streamBody = true});
  // A route's limit can also be lower than the server's: "eleven byte" has 11 characters, one more
  // than the 10 allowed.
  r.add(Verb::post, "/small", [](Context&) -> awaitable<Response> { co_return emptyResponse(204); },
        {.bodyLimit = 10});
  r.add(Verb::get, "/numbers", [](Context& ctx) -> awaitable<Response> {
    // 11 stands for HTTP/1.1, the version that has chunked bodies. No length is set because the
    // handler writes line by line and gives no total beforehand.
    Response head{bhttp::status::ok, 11};
    head.set(bhttp::field::content_type, "text/plain");
    co_await ctx.beginReply(std::move(head));
    for (int i = 0; i < 1000; ++i) co_await ctx.writeReply(std::to_string(i) + "\n");
    co_await ctx.endReply();
    co_return emptyResponse(500);  // not sent: the reply already went out
  });
  ServerOptions options = decorated();
  options.middleware.refuse = [](unsigned status, std::string text) {
    return jsonResponse(boost::json::object{{"error", text}}, status);
  };
  std::vector<std::pair<std::string, unsigned>> completed;
  // Notes the path and the status once per answered request, in the order of completion; the
  // target is copied into a string of its own.
  options.middleware.onComplete = [&](const RequestHead& head, unsigned status, auto) {
    completed.emplace_back(std::string(head.target()), status);
  };
  Reply big, over, small, numbers;
  std::string chunkedOver, pipelined;
  std::string bigBody(3 * 1024 * 1024, 'x');
  // Marks every 4093rd byte, so that the body is not uniform and a misplaced block shows in the
  // sum. The step is odd, so the marks fall at shifting positions within blocks whose size is a
  // power of two.
  for (std::size_t i = 0; i < bigBody.size(); i += 4093) bigBody[i] = static_cast<char>('a' + i % 26);
  std::size_t bigSum = 0;
  for (unsigned char c : bigBody) bigSum = bigSum * 31 + c;
  withServer(r, options, [&](unsigned short port) -> awaitable<void> {
    big = co_await call(port, Verb::post, "/count", bigBody);
    // Chunks of every size, then a second request in the same write: the first body ends at its
    // last chunk and the rest of what was read is the next request.
    std::string mixed = "POST /count HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    // From a single byte up to 300000, so chunks both share a read and span several. Together they
    // make 370523 bytes, the total checked below.
    for (std::size_t size : {1, 7, 512, 70000, 300000, 3}) {
      char hex[16];
      // to_chars writes no terminating zero, so the string is built from the range up to end.
      // 70000 comes out as 11170.
      const auto end = std::to_chars(hex, hex + sizeof hex, size, 16).ptr;
      mixed += std::string(hex, end) + "\r\n" + std::string(size, 'z') + "\r\n";
    }
    mixed +=
        "0\r\n\r\nPOST /count HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello";
    pipelined = co_await rawExchange(port, mixed);
    // 9 MiB against the route's 8 MiB. The 3 MiB body above passed although the default limit
    // refuses 2 MiB, so the route's own limit is the one that counts.
    over = co_await call(port, Verb::post, "/count", std::string(9 * 1024 * 1024, 'x'));
    small = co_await call(port, Verb::post, "/small", "eleven byte");
    numbers = co_await call(port, Verb::get, "/numbers");
    // Without a length the limit holds while reading: the handler's read fails with 413.
    std::string chunk(1024 * 1024, 'y');
    std::string raw = "POST /count HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Hex 100000 is 1048576, the size of chunk, so nine of them pass the 8 MiB limit during the
    // last one.
    for (int i = 0; i < 9; ++i) raw += "100000\r\n" + chunk + "\r\n";
    raw += "0\r\n\r\n";
    chunkedOver = co_await rawExchange(port, raw);
  });
  EXPECT_EQ(big.status, 200u);
  // Large reads: a body is not handed over in slivers of the buffer's spare capacity.
  const auto pieces = std::stoul(big.body.substr(big.body.find(" in ") + 4));
  // 3 times 1024 times 1024 bytes.
  EXPECT_EQ(big.body.substr(0, big.body.find(" in ")), "3145728");
  EXPECT_GT(pieces, 1u);
  // 48 pieces for 3145728 bytes means at least 65536 bytes a piece on average.
  EXPECT_LE(pieces, 48u) << big.body;
  EXPECT_TRUE(big.body.ends_with("sum " + std::to_string(bigSum))) << big.body;
  EXPECT_NE(pipelined.find("370523 in "), std::string::npos) << pipelined.substr(0, 400);
  // The second request's "hello" is counted on its own, so none of it was taken for part of the
  // chunked body before it.
  EXPECT_NE(pipelined.find("5 in 1 pieces"), std::string::npos) << pipelined.substr(0, 400);
  EXPECT_EQ(over.status, 413u);
  EXPECT_EQ(over.body, "{\"error\":\"Request body too large.\"}");
  EXPECT_EQ(small.status, 413u);
  std::string want;
  for (int i = 0; i < 1000; ++i) want += std::to_string(i) + "\n";
  EXPECT_EQ(numbers.status, 200u);
  EXPECT_EQ(numbers.body, want);
  // A streamed reply is decorated too, which has to happen before its header goes out.
  EXPECT_EQ(numbers.decorated, "yes");
  EXPECT_TRUE(chunkedOver.starts_with("HTTP/1.1 413")) << chunkedOver.substr(0, 200);
  // One entry for each request: big, the two pipelined ones, over, small, numbers and the chunked
  // one. Refused requests are reported as well.
  ASSERT_EQ(completed.size(), 7u);
  // The status is the 200 that was sent, not the 500 that the handler returned after ending its
  // reply.
  EXPECT_EQ(completed[5], std::make_pair(std::string("/numbers"), 200u));
}
