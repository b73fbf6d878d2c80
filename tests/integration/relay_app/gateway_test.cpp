// Control connections and flows end to end: a public client reaches a real local service
// through the relay and the stand-in installation, for TCP and UDP, and every refusal.
#include "relay_peer.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

namespace qv::relaytest {
namespace {

using tcp = asio::ip::tcp;
using udp = asio::ip::udp;

// Starts a relay, logs a browser in and pairs an installation with it, then acts as ordinary
// clients on the relay's public ports and checks what comes back. A test starts a slot, takes the
// slot's public address once there is one, and only then connects to it. The installation's flow
// count shows how many clients got through to it. Where refusals or flow ids matter, openFlow and
// controlOutcome talk to the gateway directly. Tests of time limits pass the relay short ones and
// wait past them.
struct Linked {
  explicit Linked(std::vector<std::string> extra = {}) : relay(std::move(extra)), browser(relay.origin()) {
    password = relay.addAccount("alice");
    // GoogleTest's ASSERT macros can't be used in a constructor, so a failed login throws and the
    // test stops before pairing. A 303 redirect is the answer to a good login.
    if (browser.login("alice", password).status != 303) throw std::runtime_error("login failed");
    inst = std::make_unique<Installation>(relay.origin());
    inst->pairWith(browser);
  }
  // The relay is declared first because the browser and the installation both use its origin: it
  // is built before them and destroyed after them.
  RelayProcess relay;
  Browser browser;
  std::string password;
  std::unique_ptr<Installation> inst;
};

tcp::endpoint publicEndpoint(int port) {
  return {asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(port)};
}

// Sends `data`, shuts the sending side and reads until the peer ends.
std::string roundTrip(int port, const std::string& data) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(publicEndpoint(port));
  asio::write(socket, asio::buffer(data));
  // Closing only the sending side tells the service that the data is complete while the reply can
  // still arrive. The read below runs to the end of the stream, so it depends on this signal
  // getting through.
  socket.shutdown(tcp::socket::shutdown_send);
  std::string out;
  boost::system::error_code ec;
  asio::read(socket, asio::dynamic_buffer(out), ec);
  // The string grows as needed, so the read stops on an error even when all went well; end of file
  // is the orderly one, while a reset would mean the flow was cut off.
  EXPECT_EQ(ec, asio::error::eof);
  return out;
}

TEST(RelayGateway, TcpFlowsCarryBytesBothWaysAndHalfCloses) {
  Linked l;
  EchoService echo(EchoService::Kind::tcpEcho);
  l.inst->startSlot(0, {.protocol = "tcp", .target = echo.port()});
  auto address = l.inst->address(0);
  ASSERT_TRUE(address) << l.inst->lastFailure(0) << l.relay.log();
  EXPECT_EQ(address->first, "127.0.0.1");
  EXPECT_GE(address->second, l.relay.firstPort());
  EXPECT_LE(address->second, l.relay.lastPort());

  // The size is 24 times 128 KiB plus 17 bytes, so the data doesn't end on a round block. The i /
  // 251 term keeps the pattern from repeating every 256 bytes: index 0 gives 0 and index 256 gives
  // 1, so a lost or swapped block shows up.
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 251);
  EXPECT_EQ(roundTrip(address->second, big), big);
  EXPECT_EQ(roundTrip(address->second, "x"), "x");
  // Several at once.
  std::vector<std::thread> clients;
  std::atomic<int> good{0};
  for (int i = 0; i < 20; ++i) {
    clients.emplace_back([&, i] {
      // Lengths differ widely, from 8 bytes for client 0 to 190009 for client 19, and each text
      // names its client, so bytes that cross between flows make the comparison fail.
      const std::string text = "client " + std::to_string(i) + std::string(10000 * i, 'z');
      if (roundTrip(address->second, text) == text) ++good;
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(good.load(), 20);
  // One flow for the big transfer, one for the single byte and twenty for the threads make 22.
  EXPECT_GE(l.inst->flowsOpened(0), 22);

  // The page shows the slot with its public address.
  auto page = l.browser.get("/local/proxy?installation=" + l.inst->id()).body;
  EXPECT_NE(page.find("127.0.0.1:" + std::to_string(address->second)), std::string::npos);
  EXPECT_NE(page.find("Connected"), std::string::npos);
}

TEST(RelayGateway, ServiceThatSpeaksFirstReachesAClientThatNeverSends) {
  Linked l;
  EchoService banner(EchoService::Kind::tcpBanner);
  l.inst->startSlot(3, {.protocol = "tcp", .target = banner.port()});
  auto address = l.inst->address(3);
  ASSERT_TRUE(address);
  asio::io_context io;
  tcp::socket quiet(io);
  quiet.connect(publicEndpoint(address->second));
  std::string line;
  // The client has sent nothing, so the greeting can arrive only if connecting alone is enough to
  // open the flow.
  asio::read_until(quiet, asio::dynamic_buffer(line), '\n');
  EXPECT_EQ(line, "hello\n");
}

TEST(RelayGateway, UdpPeersGetFlowsOfTheirOwnThatEndWhenIdle) {
  Linked l({"--udp-idle", "2"});
  EchoService echo(EchoService::Kind::udpEcho);
  l.inst->startSlot(1, {.protocol = "udp", .target = echo.port()});
  auto address = l.inst->address(1);
  ASSERT_TRUE(address) << l.inst->lastFailure(1);
  asio::io_context io;
  const udp::endpoint to(asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(address->second));
  auto exchange = [&](udp::socket& s, const std::string& datagram) {
    s.send_to(asio::buffer(datagram), to);
    std::string back(65536, '\0');
    s.non_blocking(false);
    struct timeval tv {
      3, 0
    };
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    udp::endpoint from;
    boost::system::error_code ec;
    const std::size_t n = s.receive_from(asio::buffer(back), from, 0, ec);
    // An error turns into a text that no test datagram carries, so it can't be mistaken for an
    // empty reply, which has n at 0 and gives an empty string.
    return ec ? std::string("<none>") : back.substr(0, n);
  };
  udp::socket a(io, udp::endpoint(udp::v4(), 0));
  udp::socket b(io, udp::endpoint(udp::v4(), 0));
  EXPECT_EQ(exchange(a, "from a"), "from a");
  EXPECT_EQ(exchange(b, "from b"), "from b");
  // The 60000 bytes have to come back as one datagram, since only one is received per exchange.
  EXPECT_EQ(exchange(a, std::string(60000, 'a')), std::string(60000, 'a'));
  // An empty datagram is still a datagram: it is echoed and doesn't end the flow, as the count of
  // 2 below confirms.
  EXPECT_EQ(exchange(a, ""), "");
  EXPECT_EQ(l.inst->flowsOpened(1), 2);
  std::this_thread::sleep_for(4s);  // both peers idle past their time
  EXPECT_EQ(exchange(a, "again"), "again");
  // The third flow is the new one for a; b sends nothing after the pause, so it gets no second
  // flow.
  EXPECT_EQ(l.inst->flowsOpened(1), 3);
}

TEST(RelayGateway, RefusesUnlinkedOrMalformedKeysAndUnknownSlots) {
  Linked l;
  Installation stranger(l.relay.origin());
  auto refused = openFlow(stranger.gatewayWs(), "x");  // also no such flow
  EXPECT_NE(refused.failure.find("401"), std::string::npos) << refused.failure;
  auto control = [&](const std::string& key, const std::string& path) {
    return controlOutcome(l.inst->gatewayWs() + path, key);
  };
  // A proper key of an installation that was never paired is answered with 403, while text that
  // isn't a key gets 401.
  EXPECT_NE(control(stranger.key(), "v1/listen/0/tcp").find("403"), std::string::npos);
  EXPECT_NE(control("not-a-key", "v1/listen/0/tcp").find("401"), std::string::npos);
  // Together with slot 31 below, this marks the upper end of the slot range: 31 is accepted and 32
  // isn't found.
  EXPECT_NE(control(l.inst->key(), "v1/listen/32/tcp").find("404"), std::string::npos);
  EXPECT_NE(control(l.inst->key(), "v1/listen/0/sctp").find("404"), std::string::npos);
  EXPECT_EQ(control(l.inst->key(), "v1/listen/31/udp"), "accepted");

  // An installation disconnected while connected loses its control connection, and is refused after.
  l.inst->startSlot(0, {.protocol = "tcp", .target = 1});
  ASSERT_TRUE(l.inst->address(0));
  ASSERT_EQ(l.inst->connection("disconnect").status, 200u);
  // Polls for up to about 5 s (100 times 50 ms), because the control connection ends some time
  // after the disconnect request has returned. The zero wait makes address report the present
  // state.
  for (int i = 0; i < 100 && l.inst->address(0, 0ms); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(l.inst->address(0, 0ms));
  EXPECT_NE(control(l.inst->key(), "v1/listen/0/tcp").find("403"), std::string::npos);
}

TEST(RelayGateway, FlowIdsWorkOnceAndExpireAndMessagesAreLimited) {
  Linked l({"--flow-claim", "2"});
  // With serveFlows off, the installation leaves announced flows alone, so the test can take their
  // ids from nextOpen and claim them itself.
  l.inst->startSlot(0, {.protocol = "tcp", .target = 1, .serveFlows = false});
  auto address = l.inst->address(0);
  ASSERT_TRUE(address);
  asio::io_context io;
  tcp::socket first(io);
  first.connect(publicEndpoint(address->second));
  auto id = l.inst->nextOpen(0);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->size(), 64u);
  auto flow = openFlow(l.inst->gatewayWs(), *id);
  ASSERT_TRUE(flow.ws) << flow.failure;
  // The first claim is still open here, so the refusal comes from the id having been used, not
  // from its flow having ended.
  auto twice = openFlow(l.inst->gatewayWs(), *id);
  EXPECT_FALSE(twice.ws);
  EXPECT_NE(twice.failure.find("401"), std::string::npos);
  // Exactly 128 KiB passes; one byte more ends the flow and its public connection.
  runBlocking(sendBinary(flow.ws.get(), 128 * 1024));
  std::string got(128 * 1024, '\0');
  // Fills the whole buffer before returning, which also takes every allowed byte off the
  // connection, so the later read_some isn't satisfied by leftovers of this message.
  asio::read(first, asio::buffer(got));
  EXPECT_EQ(got, std::string(128 * 1024, 'q'));
  // The relay may close the flow while the oversized message is still being written.
  bool written = true;
  try {
    runBlocking(sendBinary(flow.ws.get(), 128 * 1024 + 1));
  } catch (const std::exception&) {
    written = false;
  }
  // A write that threw has already shown the flow closing; only a write that went through needs a
  // read to see the end.
  if (written) {
    EXPECT_FALSE(runBlocking(readMessage(flow.ws.get())));  // the relay closed the flow
  }
  std::array<char, 16> rest{};
  boost::system::error_code ec;
  first.read_some(asio::buffer(rest), ec);
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();

  // A flow not opened within its time is gone, and so is its public connection.
  tcp::socket late(io);
  late.connect(publicEndpoint(address->second));
  auto lateId = l.inst->nextOpen(0);
  ASSERT_TRUE(lateId);
  // Well past the 2 s claim time set above, so the refusal doesn't hang on exact timing.
  std::this_thread::sleep_for(3500ms);
  auto tooLate = openFlow(l.inst->gatewayWs(), *lateId);
  EXPECT_FALSE(tooLate.ws);
  late.read_some(asio::buffer(rest), ec);
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
}

TEST(RelayGateway, NewerControlConnectionForTheSlotReplacesTheOlder) {
  Linked l;
  EchoService echo(EchoService::Kind::tcpEcho);
  // The 60 s backoff keeps the replaced installation from reconnecting during the test and taking
  // the slot back from the twin.
  l.inst->startSlot(2, {.protocol = "tcp", .target = echo.port(), .serveFlows = false, .backoff = 60s});
  auto older = l.inst->address(2);
  ASSERT_TRUE(older);
  Installation twin(l.relay.origin(), l.inst->key());  // the same key on a second connection
  twin.startSlot(2, {.protocol = "tcp", .target = echo.port()});
  auto newer = twin.address(2);
  ASSERT_TRUE(newer);
  // The public port stays with the slot, so clients keep the same address when the control
  // connection changes.
  EXPECT_EQ(newer->second, older->second);
  for (int i = 0; i < 100 && l.inst->address(2, 0ms); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(l.inst->address(2, 0ms));
  EXPECT_EQ(l.inst->lastFailure(2), "Replaced by a newer connection.");
  EXPECT_EQ(roundTrip(newer->second, "to the newer"), "to the newer");
  EXPECT_EQ(twin.flowsOpened(2), 1);
}

// Uses the throwing forms of write and read, so a closed connection surfaces as an exception,
// which the talker thread below counts as a failure.
char echoOnce(tcp::socket& s, char c) {
  asio::write(s, asio::buffer(&c, 1));
  char back = 0;
  asio::read(s, asio::buffer(&back, 1));
  return back;
}

TEST(RelayGateway, FullSlotGivesTheQuietestFlowsPlaceToAWaitingClient) {
  Linked l({"--flow-idle", "3"});
  EchoService echo(EchoService::Kind::tcpEcho);
  l.inst->startSlot(0, {.protocol = "tcp", .target = echo.port()});
  auto address = l.inst->address(0);
  ASSERT_TRUE(address);
  asio::io_context io;
  // One client that keeps talking, then 63 that never send: the slot is full.
  tcp::socket busy(io);
  busy.connect(publicEndpoint(address->second));
  ASSERT_EQ(echoOnce(busy, 'b'), 'b');
  std::vector<tcp::socket> quiet;
  for (int i = 0; i < 63; ++i) {
    quiet.emplace_back(io);
    quiet.back().connect(publicEndpoint(address->second));
  }
  // A client's connect can return before its flow reaches the installation, so this waits up to
  // about 30 s for all 64, the busy one included.
  for (int i = 0; i < 600 && l.inst->flowsOpened(0) < 64; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(l.inst->flowsOpened(0), 64);
  std::atomic<bool> stop{false};
  std::atomic<int> busyFailures{0};
  // Talks about every 200 ms, far inside the 3 s idle time, so busy is never the quietest flow.
  // The exception is caught here because one leaving a thread would end the whole process.
  std::thread talker([&] {
    while (!stop) {
      try {
        if (echoOnce(busy, 't') != 't') ++busyFailures;
      } catch (const std::exception&) {
        ++busyFailures;
        return;
      }
      std::this_thread::sleep_for(200ms);
    }
  });
  // The newcomer waits until a quiet flow has been quiet for 3 s, then takes its place; without
  // that it would be dropped after its 10 s of waiting and the read below would fail.
  tcp::socket late(io);
  late.connect(publicEndpoint(address->second));
  EXPECT_EQ(echoOnce(late, 'l'), 'l');
  stop = true;
  talker.join();
  EXPECT_EQ(busyFailures.load(), 0);
  EXPECT_EQ(l.inst->flowsOpened(0), 65);
  int ended = 0;
  for (auto& s : quiet) {
    // Without blocking, a flow that is open but silent reports would_block; any other result means
    // that the connection ended or data arrived.
    s.non_blocking(true);
    char c = 0;
    boost::system::error_code ec;
    s.read_some(asio::buffer(&c, 1), ec);
    if (ec != asio::error::would_block) ++ended;
  }
  EXPECT_EQ(ended, 1);  // one place for one waiting client
}

TEST(RelayGateway, TenThousandIdlePublicConnectionsHoldNoMoreThanTheSlotAllows) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  // Every client socket lives in this process, so ten thousand of them need a higher soft limit.
  // It is raised as far as the hard limit allows, up to 30000: a hard limit of 4096 would give
  // 4096 and fail the check below.
  limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 30000);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  ASSERT_GE(limit.rlim_cur, 12000u) << "the descriptor limit is too low for this test";
  Linked l;
  EchoService echo(EchoService::Kind::tcpEcho);
  l.inst->startSlot(0, {.protocol = "tcp", .target = echo.port()});
  auto address = l.inst->address(0);
  ASSERT_TRUE(address);
  asio::io_context io;
  std::vector<tcp::socket> idle;
  idle.reserve(10000);
  for (int i = 0; i < 10000; ++i) {
    tcp::socket s(io);
    boost::system::error_code ec;
    s.connect(publicEndpoint(address->second), ec);
    // A failed connect is tolerated and its socket dropped; the check after the loop only asks
    // that more than 9000 succeeded.
    if (!ec) idle.push_back(std::move(s));
  }
  EXPECT_GT(idle.size(), 9000u);
  // The relay holds its 64 flows and a bounded queue, not ten thousand connections.
  std::this_thread::sleep_for(1s);
  std::size_t open = 0;
  // Linux lists one entry here per open descriptor of the relay, so the count covers its listeners
  // and files as well as its connections.
  for ([[maybe_unused]] const auto& fd :
       fs::directory_iterator("/proc/" + std::to_string(l.relay.pid()) + "/fd"))
    ++open;
  EXPECT_LT(open, 1000u);
  // Another installation and the site are still served.
  Installation other(l.relay.origin());
  other.pairWith(l.browser);
  // The same slot number under another installation is a separate slot, so the crowd on the first
  // one must not use up its places.
  other.startSlot(0, {.protocol = "tcp", .target = echo.port()});
  auto otherAddress = other.address(0);
  ASSERT_TRUE(otherAddress);
  EXPECT_EQ(roundTrip(otherAddress->second, "still here"), "still here");
  // Closes every idle client at once; after a second for the relay to notice, the crowded slot has
  // to serve a new client again.
  idle.clear();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(roundTrip(address->second, "after"), "after");
}

}  // namespace
}  // namespace qv::relaytest
