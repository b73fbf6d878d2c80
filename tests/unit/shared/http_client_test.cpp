/*
 * Runs the HTTP and WebSocket client against small local servers and checks the results and the
 * error texts. The WebSocket tests start a server from a Router through withServer, while the
 * transport tests open plain acceptors, so that they can stay silent, refuse or answer with fixed
 * bytes. Values are collected inside the coroutines and compared after these have ended. HTTP over
 * a Unix socket is tested by a real exchange on Linux and by its error message on Windows.
 */
#include "http_fixture.hpp"
#include "qv/error.hpp"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <unistd.h>
#endif

#include <filesystem>

namespace {

using namespace qv::http;
using qv::awaitable;
using qv::use_awaitable;
namespace asio = boost::asio;
using qv::test::urlFor;
using qv::test::withServer;

// The message of the qv::Error a call throws; empty when it succeeds.
template <class Call>
awaitable<std::string> failureOf(Call call) {
  // Only qv::Error is turned into text; any other exception goes on to the caller.
  try {
    co_await call();
  } catch (const qv::Error& e) {
    co_return e.message();
  }
  co_return std::string();
}

// The handler keeps the pointer, so the string behind it has to outlive the server.
Router echoRouter(std::string* seenHeader) {
  Router r;
  r.addWebSocket("/echo/{room}", [seenHeader](WebSocket& ws, Context& ctx) -> awaitable<void> {
    // Only a header with a value is stored, so the second connection, which sends none, does not
    // wipe out what the first one sent.
    if (!ctx.header("X-Token").empty()) *seenHeader = std::string(ctx.header("X-Token"));
    // The server speaks first, so a client can read this greeting without sending anything.
    co_await ws.writeText("room " + std::string(ctx.param("room")));
    bool binary = false;
    // read gives no message once the conversation is over, which ends the loop and with it the
    // handler.
    while (auto message = co_await ws.read(&binary)) {
      if (binary) {
        co_await ws.writeBinary(*message);
      } else {
        co_await ws.writeText(*message);
      }
    }
  });
  return r;
}

TEST(WebSocketTest, EchoThroughServerAndClient) {
  std::string seenHeader;
  std::vector<std::pair<std::string, bool>> got;
  // Starts with a text, so the nullopt expected at the end can only come from the read.
  std::optional<std::string> oversized = "not read";
  withServer(echoRouter(&seenHeader), {}, [&](unsigned short port) -> awaitable<void> {
    HttpClient client;
    // The %20 has to be decoded on the way to the handler, whose greeting then says "room r 1".
    auto url = "ws://127.0.0.1:" + std::to_string(port) + "/echo/r%201";
    std::vector<std::pair<std::string, std::string>> headers{{"X-Token", "t-1"}};
    auto ws = co_await client.connectWebSocket(url, headers);
    // Round 0 only reads, to take the greeting. Rounds 1 and 2 send a text and a binary message
    // and read the echo of each.
    for (int i = 0; i < 3; ++i) {
      if (i == 1) co_await ws->writeText("hello");
      // The length is given because the first byte is a zero, which would otherwise end the string
      // before it began.
      if (i == 2) co_await ws->writeBinary(std::string("\0\1\2", 3));
      bool binary = false;
      auto message = co_await ws->read(&binary);
      got.emplace_back(message ? *message : std::string("<closed>"), binary);
    }
    co_await ws->close();
    // A message over the client's limit ends the conversation instead of being returned.
    auto small = co_await client.connectWebSocket(url, {}, 4);
    // The greeting has 8 bytes, twice the limit of 4, so nothing needs to be sent to exceed it.
    oversized = co_await small->read();
  });
  EXPECT_EQ(seenHeader, "t-1");
  EXPECT_EQ(got, (std::vector<std::pair<std::string, bool>>{{std::string("room r 1"), false},
                                                            {std::string("hello"), false},
                                                            {std::string("\0\1\2", 3), true}}));
  EXPECT_EQ(oversized, std::nullopt);
}

TEST(WebSocketTest, RefusedUpgradeReportsTheStatus) {
  std::string failure;
  // A router without routes answers 404, which the client has to report instead of a connection.
  withServer(Router{}, {}, [&](unsigned short port) -> awaitable<void> {
    HttpClient client;
    failure = co_await failureOf([&]() -> awaitable<void> {
      co_await client.connectWebSocket("ws://127.0.0.1:" + std::to_string(port) + "/none");
    });
  });
  EXPECT_EQ(failure, "The WebSocket upgrade was refused with status 404.");
}

TEST(HttpClientTest, TransportFailuresAreReadable) {
  qv::Runtime runtime;
  std::string timedOut, refused, scheme, badHost;
  runtime.run([&]() -> awaitable<int> {
    auto ex = co_await asio::this_coro::executor;
    // Listening but never answering: the kernel completes the handshake, nobody replies.
    auto silent = qv::test::loopbackAcceptor(ex);
    const auto silentPort = silent.local_endpoint().port();
    unsigned short closedPort = 0;
    {
      // Opening an acceptor and closing it at the end of this block gives a port number on which
      // nobody listens any more.
      auto closed = qv::test::loopbackAcceptor(ex);
      closedPort = closed.local_endpoint().port();
    }
    HttpClient client;
    timedOut = co_await failureOf([&]() -> awaitable<void> {
      // The connection itself succeeds, so these 200 ms are spent waiting for a reply. silent has
      // to stay open until then, or the call would fail in another way.
      co_await client.get(urlFor(silentPort, "/"), std::chrono::milliseconds(200));
    });
    refused = co_await failureOf([&]() -> awaitable<void> { co_await client.get(urlFor(closedPort, "/")); });
    scheme = co_await failureOf([&]() -> awaitable<void> { co_await client.get("ftp://127.0.0.1/"); });
    // The three slashes leave the host empty. Only the presence of an error is checked below, not
    // its wording.
    badHost = co_await failureOf([&]() -> awaitable<void> { co_await client.get("http:///path"); });
    co_return 0;
  });
  EXPECT_EQ(timedOut, "The request timed out.");
#ifdef _WIN32
  EXPECT_EQ(refused, "Connection refused (os error 10061)");  // Winsock's number, the system's text
#else
  EXPECT_EQ(refused, "Connection refused (os error 111)");
#endif
  EXPECT_EQ(scheme, "Unsupported URL scheme: ftp");
  EXPECT_FALSE(badHost.empty());
}

#ifdef _WIN32
TEST(HttpClientTest, UnixSocketIsLinuxOnly) {
  qv::Runtime runtime;
  std::string message;
  int status = 0;
  runtime.run([&]() -> awaitable<int> {
    HttpClient client;
    ClientRequest req;
    // With a socket path set, the URL is just the path of the request, without scheme or host.
    req.url = "/v1.43/containers/json";
    req.unixSocket = "C:\\engine.sock";
    try {
      (void)co_await client.send(std::move(req));
    } catch (const qv::Error& error) {
      message = error.message();
      status = error.status();
    }
    co_return 0;
  });
  EXPECT_EQ(message, "Cannot reach C:\\engine.sock: HTTP over a Unix socket is available on Linux only");
  EXPECT_EQ(status, 503);
}
#else
// A one-shot listener on a Unix socket that records the request it receives.
awaitable<void> serveOnce(asio::local::stream_protocol::acceptor& acceptor, std::string* request) {
  auto socket = co_await acceptor.async_accept(use_awaitable);
  std::string buffer;
  // The request has no body, so the blank line after the headers is its end.
  co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer), "\r\n\r\n", use_awaitable);
  *request = buffer;
  // Content-Length matches the two bytes of the body, so the client knows where the reply ends.
  std::string reply = "HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
  co_await asio::async_write(socket, asio::buffer(reply), use_awaitable);
}

TEST(HttpClientTest, UnixSocket) {
  // The process number keeps test runs that happen at the same time from using the same socket
  // file.
  auto path = std::filesystem::temp_directory_path() / ("qv-client-" + std::to_string(::getpid()) + ".sock");
  // Binding fails if the file exists, for instance after a run that was broken off.
  std::filesystem::remove(path);
  std::string request;
  ClientResponse response;
  qv::Runtime runtime;
  runtime.run([&]() -> awaitable<int> {
    // The acceptor listens as soon as it is constructed, so the client can connect even before
    // serveOnce has begun to accept.
    asio::local::stream_protocol::acceptor acceptor(co_await asio::this_coro::executor,
                                                    asio::local::stream_protocol::endpoint(path.string()));
    // serveOnce stores the request before it replies, so request is filled by the time send
    // returns. The acceptor lives in this coroutine and is there for as long as the exchange
    // takes.
    asio::co_spawn(acceptor.get_executor(), serveOnce(acceptor, &request), asio::detached);
    HttpClient client(ClientOptions{std::chrono::milliseconds(1000), "test-agent/1"});
    ClientRequest req;
    req.url = "/v1.43/containers/json?all=1";
    req.unixSocket = path.string();
    req.timeout = std::chrono::seconds(10);
    response = co_await client.send(std::move(req));
    co_return 0;
  });
  // Closing the acceptor leaves the socket file in place.
  std::filesystem::remove(path);
  EXPECT_EQ(response.status, 201u);
  EXPECT_EQ(response.body, "{}");
  // The server sent Content-Type, so this lookup has to ignore case.
  EXPECT_EQ(response.header("CONTENT-TYPE"), "application/json");
  EXPECT_TRUE(request.starts_with("GET /v1.43/containers/json?all=1 HTTP/1.1\r\n")) << request;
  // The URL names no host, and the client fills in localhost.
  EXPECT_NE(request.find("Host: localhost\r\n"), std::string::npos) << request;
  EXPECT_NE(request.find("User-Agent: test-agent/1\r\n"), std::string::npos) << request;
}
#endif

}  // namespace
