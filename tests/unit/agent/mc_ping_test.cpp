/*
 * Runs the Minecraft status ping against a small scripted server on the loopback address. The
 * helpers at the top encode and split length-prefixed packets; serveOnce reads the client's two
 * packets and then acts out one Behaviour. ping() drives client and server as two coroutines on
 * one io_context in the test's own thread, so the Server and Outcome they share need no lock.
 * run() returns only when both coroutines have ended, which means a client that never lets go of
 * its socket would hang the test.
 */
#include "presets/mc_ping.hpp"

#include "qv/error.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace {

namespace p = qv::agent::presets;
namespace asio = boost::asio;
namespace json = boost::json;
using asio::ip::tcp;
using qv::awaitable;
using qv::use_awaitable;

// Writes seven bits per byte, lowest first, with the top bit set while more follow: 300 becomes AC
// 02. The value is unsigned, so -1 passed as 0xFFFFFFFF takes five bytes.
std::string varInt(std::uint32_t value) {
  std::string out;
  // The body runs at least once, so that zero still yields one byte.
  do {
    auto byte = static_cast<unsigned char>(value & 0x7F);
    value >>= 7;
    if (value) byte |= 0x80;
    out.push_back(static_cast<char>(byte));
  } while (value);
  return out;
}

std::string frame(const std::string& body) {
  return varInt(static_cast<std::uint32_t>(body.size())) + body;
}

// A status reply: packet id 0, then the JSON as a length-prefixed string.
std::string statusReply(const std::string& json) {
  return frame(varInt(0) + varInt(json.size()) + json);
}

// Complete frames at the front of data (single-byte lengths are enough for requests).
std::vector<std::string> frames(const std::string& data) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < data.size()) {
    auto length = static_cast<unsigned char>(data[at]);
    // An incomplete frame ends the scan and is not returned; serveOnce then reads more and scans
    // again from the start.
    if (length & 0x80 || at + 1 + length > data.size()) break;
    out.push_back(data.substr(at + 1, length));
    at += 1 + length;
  }
  return out;
}

// HangUp closes without a reply and ReplyAndClose right after it; the other three keep the
// connection open until the client closes it.
enum class Behaviour { Reply, ReplyByteByByte, ReplyAndClose, HangUp, Silent };

struct Server {
  Behaviour behaviour = Behaviour::Reply;
  std::string reply;
  std::string request;  // what the client sent
  std::uint16_t port = 0;
};

// Takes a single connection. The references must outlive the coroutine, which holds as ping()
// stays in run() until it ends.
awaitable<void> serveOnce(tcp::acceptor& acceptor, Server& server) {
  auto socket = co_await acceptor.async_accept(use_awaitable);
  char chunk[512];
  // Both requests are read in full before anything is answered, so the tests can inspect them
  // whatever the behaviour.
  while (frames(server.request).size() < 2) {
    auto n = co_await socket.async_read_some(asio::buffer(chunk), use_awaitable);
    server.request.append(chunk, n);
  }
  // Returning destroys the socket, and that closes the connection.
  if (server.behaviour == Behaviour::HangUp) co_return;
  if (server.behaviour == Behaviour::Reply || server.behaviour == Behaviour::ReplyAndClose)
    co_await asio::async_write(socket, asio::buffer(server.reply), use_awaitable);
  if (server.behaviour == Behaviour::ReplyByteByByte) {
    // One write per byte lets the reply reach the client in pieces.
    for (char c : server.reply) co_await asio::async_write(socket, asio::buffer(&c, 1), use_awaitable);
  }
  if (server.behaviour == Behaviour::ReplyAndClose) co_return;
  // Stay connected until the client lets go.
  for (;;) {
    // The client's disconnect is the expected end here, so it is taken as a value instead of an
    // exception.
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), asio::as_tuple(use_awaitable));
    if (ec) co_return;
  }
}

struct Outcome {
  std::optional<p::PingResult> result;
  std::string error;
};

// Fills either the result or the error. Each qv::Error must carry status 503; another exception
// passes on to rethrow and fails the test.
awaitable<void> pingInto(std::uint16_t port, std::chrono::milliseconds timeout, Outcome& out) {
  try {
    out.result = co_await p::mcPing("127.0.0.1", port, timeout);
  } catch (const qv::Error& e) {
    out.error = e.message();
    EXPECT_EQ(e.status(), 503);
  }
}

// Completion handler for co_spawn: it throws a coroutine's exception out of io.run(), where a
// detached coroutine would hide it.
void rethrow(std::exception_ptr e) {
  if (e) std::rethrow_exception(e);
}

Outcome ping(Server& server, std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) {
  asio::io_context io;
  // The acceptor listens as soon as it is built, so the client can connect whichever coroutine
  // starts first. Port 0 lets the system pick a free one.
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  Outcome out;
  server.port = acceptor.local_endpoint().port();
  asio::co_spawn(io, serveOnce(acceptor, server), rethrow);
  asio::co_spawn(io, pingInto(acceptor.local_endpoint().port(), timeout, out), rethrow);
  io.run();
  return out;
}

// Builds the sample array; players(2) gives entries named p0 and p1.
std::string players(int count) {
  std::string sample;
  for (int i = 0; i < count; ++i) {
    if (i) sample += ",";
    sample += R"({"name":"p)" + std::to_string(i) + R"(","id":"x"})";
  }
  return "[" + sample + "]";
}

TEST(McPingTest, SendsHandshakeAndStatusRequest) {
  Server server{.reply = statusReply(R"({"players":{"online":1,"max":5}})")};
  auto out = ping(server);
  ASSERT_TRUE(out.result) << out.error;
  const auto sent = frames(server.request);
  ASSERT_EQ(sent.size(), 2u);
  const std::string host = "127.0.0.1";
  const auto& handshake = sent[0];
  // The length 6 is given because the literal starts with a zero byte, which would otherwise end
  // the string at once.
  EXPECT_EQ(handshake.substr(0, 6), std::string("\x00\xFF\xFF\xFF\xFF\x0F", 6));  // id 0, protocol -1
  EXPECT_EQ(handshake.substr(6, 1 + host.size()), varInt(host.size()) + host);
  // Packet id and protocol take 6 bytes, then come 1 for the host length, 9 for the host, 2 for
  // the port and 1 for the next state: 19 in all.
  EXPECT_EQ(handshake.size(), 6 + 1 + host.size() + 2 + 1);
  const std::string port{static_cast<char>(server.port >> 8), static_cast<char>(server.port & 0xFF)};
  EXPECT_EQ(handshake.substr(7 + host.size(), 2), port);  // big-endian
  EXPECT_EQ(handshake.back(), '\x01');                    // next state: status
  EXPECT_EQ(sent[1], std::string(1, '\0'));
  // Nothing may follow the two packets: 20 bytes for the framed handshake and 2 for the status
  // request make 22.
  EXPECT_EQ(server.request.size(), frame(sent[0]).size() + 2);
}

TEST(McPingTest, ReadsPlayersAndVersion) {
  struct Case {
    Behaviour behaviour;
    std::string json;
    std::int64_t online, max;
    std::size_t names;
    std::string version;
    // Matches the first name from players(); only the row with a hand-written sample overrides it.
    std::string first = "p0";
  };
  // The first row offers 15 names and expects 12, so the list is capped while the online count
  // stays 15. Absent blocks read as zeros or an empty version, and sample entries without a name
  // are skipped.
  const std::vector<Case> cases{
      {Behaviour::Reply,
       R"({"version":{"name":"Paper 1.21.4","protocol":769},"players":{"online":15,"max":20,"sample":)" +
           players(15) + "}}",
       15, 20, 12, "Paper 1.21.4"},
      // A reply that arrives in pieces is put back together.
      {Behaviour::ReplyByteByByte, R"({"players":{"online":2,"max":8,"sample":)" + players(2) + "}}", 2, 8, 2,
       ""},
      {Behaviour::Reply, R"({"description":"no players block"})", 0, 0, 0, ""},
      {Behaviour::Reply, R"({"players":{"online":3,"max":10,"sample":[{"id":"x"},{"name":"ok"},5]}})", 3, 10,
       1, "", "ok"},
      // Long enough that the packet length needs more than one VarInt byte.
      {Behaviour::Reply, R"({"players":{"online":1,"max":2},"favicon":")" + std::string(5000, 'A') + R"("})",
       1, 2, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json.substr(0, 60));
    Server server{.behaviour = c.behaviour, .reply = statusReply(c.json)};
    auto out = ping(server);
    ASSERT_TRUE(out.result) << out.error;
    EXPECT_EQ(out.result->online, c.online);
    EXPECT_EQ(out.result->max, c.max);
    EXPECT_EQ(out.result->names.size(), c.names);
    EXPECT_EQ(out.result->version, c.version);
    // front() on an empty list is undefined, so rows without names skip this check.
    if (c.names) {
      EXPECT_EQ(out.result->names.front(), c.first);
    }
  }
  p::PingResult result{.online = 1, .max = 2, .names = {"a"}};
  EXPECT_EQ(json::serialize(p::playersJson(result)), R"({"online":1,"max":2,"names":["a"]})");
}

TEST(McPingTest, ReportsBrokenExchanges) {
  const std::string json = R"({"players":{"online":1,"max":2}})";
  struct Case {
    Behaviour behaviour;
    std::string reply;
    std::string error;
  };
  // The rows fail at successive depths: wrong packet id, text that is not JSON, JSON that is not
  // an object, a string length of 500 in a much shorter packet, a packet without an id, and a
  // length whose fifth byte still announces another. The last row sends 10 of 35 bytes.
  const std::vector<Case> cases{
      {Behaviour::Reply, frame(varInt(1) + varInt(json.size()) + json), "unexpected packet"},
      {Behaviour::Reply, statusReply("{not json"), "invalid status JSON"},
      {Behaviour::Reply, statusReply("[1,2]"), "invalid status JSON"},
      {Behaviour::Reply, frame(varInt(0) + varInt(500) + json), "malformed response"},
      {Behaviour::Reply, frame(""), "malformed response"},
      {Behaviour::Reply, std::string("\xFF\xFF\xFF\xFF\xFF\x01", 6), "malformed response"},
      {Behaviour::HangUp, "", "connection closed"},
      // Half a packet, then the server goes away.
      {Behaviour::ReplyAndClose, statusReply(json).substr(0, 10), "connection closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    Server server{.behaviour = c.behaviour, .reply = c.reply};
    auto out = ping(server);
    EXPECT_FALSE(out.result);
    EXPECT_EQ(out.error, c.error);
  }
}

TEST(McPingTest, GivesUpOnASilentServer) {
  Server server{.behaviour = Behaviour::Silent};
  // The server has read both requests and stays connected, so only the timer can end this; 50 ms
  // keeps the test short.
  auto out = ping(server, std::chrono::milliseconds(50));
  EXPECT_FALSE(out.result);
  EXPECT_EQ(out.error, "ping timed out");
}

TEST(McPingTest, ReportsTheSocketErrorWhenNothingListens) {
  asio::io_context io;
  std::uint16_t port;
  {
    // Borrows a free port from the system and gives it back at the end of the block, so that
    // nothing listens there when the ping starts.
    tcp::acceptor probe(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = probe.local_endpoint().port();
  }
  Outcome out;
  asio::co_spawn(io, pingInto(port, std::chrono::milliseconds(3000), out), rethrow);
  io.run();
  EXPECT_FALSE(out.result);
  EXPECT_EQ(out.error, "Connection refused");
}

}  // namespace
