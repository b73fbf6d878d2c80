// The TCP forwarder between clients in a namespace of the suite's own and targets on loopback.
#include "relay_fixture.hpp"

#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>

namespace qv::testing {
namespace {

namespace ip = boost::asio::ip;
using namespace std::chrono_literals;
using boost::system::error_code;
constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

// A target on 127.0.0.1 that records what each connection sent. Echo answers everything and
// half-closes after the client's end; Greet sends "hello" and half-closes first, then listens;
// Flood sends a numbered byte pattern (byte i is i % 251) for as long as it can; Abort resets
// the connection after the first bytes it receives.
// Its state outlives it for as long as one of its connections still runs.
class Target {
 public:
  enum class Mode { Echo, Greet, Flood, Abort };
  Target(boost::asio::io_context& io, Mode mode) : st_(std::make_shared<State>(io, mode)) {
    boost::asio::co_spawn(st_->strand, acceptLoop(st_), boost::asio::detached);
  }
  ~Target() {
    boost::asio::post(st_->strand, [st = st_] { st->acceptor.close(); });
  }
  std::uint16_t port() const { return st_->acceptor.local_endpoint().port(); }
  int accepted() const { return st_->accepted.load(); }
  std::size_t sent() const { return st_->sent.load(); }
  // The connection's data once it has ended its reading side.
  std::string receivedWhenEnded(int index) {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lock(st_->m);
        if (st_->ended.count(index)) return st_->received[index];
      }
      std::this_thread::sleep_for(10ms);
    }
    return "(connection never ended)";
  }
  // Whether the connection ended with a reset rather than an orderly end (once it has ended).
  bool endedByReset(int index) {
    std::lock_guard lock(st_->m);
    return st_->reset[index];
  }

 private:
  struct State {
    State(boost::asio::io_context& io, Mode m)
        : strand(boost::asio::make_strand(io)), acceptor(strand, {ip::address_v4::loopback(), 0}), mode(m) {}
    boost::asio::strand<boost::asio::io_context::executor_type> strand;
    ip::tcp::acceptor acceptor;
    Mode mode;
    std::atomic<int> accepted{0};
    std::atomic<std::size_t> sent{0};
    std::mutex m;
    std::map<int, std::string> received;
    std::map<int, bool> ended, reset;
  };

  static boost::asio::awaitable<void> acceptLoop(std::shared_ptr<State> st) {
    for (;;) {
      auto [ec, s] = co_await st->acceptor.async_accept(kTuple);
      if (ec) co_return;
      boost::asio::co_spawn(st->strand, serve(st, std::move(s), st->accepted++), boost::asio::detached);
    }
  }
  static boost::asio::awaitable<void> serve(std::shared_ptr<State> st, ip::tcp::socket s, int index) {
    if (st->mode == Mode::Flood) {
      std::string chunk(251 * 256, '\0');
      for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i % 251);
      for (std::size_t offset = 0;;) {
        auto [ec, n] = co_await s.async_write_some(
            boost::asio::buffer(chunk.data() + offset, chunk.size() - offset), kTuple);
        if (ec) co_return;
        st->sent += n;
        offset = (offset + n) % chunk.size();
      }
    }
    if (st->mode == Mode::Greet) {
      co_await boost::asio::async_write(s, boost::asio::buffer(std::string_view("hello")), kTuple);
      s.shutdown(ip::tcp::socket::shutdown_send);
    }
    char buf[4096];
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(boost::asio::buffer(buf), kTuple);
      if (ec) {
        std::lock_guard lock(st->m);
        st->reset[index] = ec == boost::asio::error::connection_reset;
        break;
      }
      {
        std::lock_guard lock(st->m);
        st->received[index].append(buf, n);
      }
      if (st->mode == Mode::Abort) {
        s.set_option(boost::asio::socket_base::linger(true, 0));
        s.close();
        std::lock_guard lock(st->m);
        st->ended[index] = true;
        co_return;
      }
      if (st->mode == Mode::Echo) co_await boost::asio::async_write(s, boost::asio::buffer(buf, n), kTuple);
    }
    {
      std::lock_guard lock(st->m);
      st->ended[index] = true;
    }
    error_code ignored;
    s.shutdown(ip::tcp::socket::shutdown_send, ignored);
  }

  std::shared_ptr<State> st_;
};

// A loopback listener whose only queue place is taken: further connection attempts go unanswered
// until a connection is accepted from it.
struct FullListener {
  explicit FullListener(boost::asio::io_context& io) : acceptor(io) {
    acceptor.open(ip::tcp::v4());
    acceptor.bind({ip::address_v4::loopback(), 0});
    acceptor.listen(0);
    queued = tcpClient(acceptor.local_endpoint());
  }
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }
  ip::tcp::acceptor acceptor;
  Fd queued;
};

class TcpForwarderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { netns_ = new NetnsPair(); }
  static void TearDownTestSuite() {
    delete netns_;
    netns_ = nullptr;
  }

  // Starts a forwarder listening on `at` in the server namespace (loopback when empty).
  ip::tcp::endpoint start(std::uint16_t targetPort, ip::tcp::endpoint at,
                          std::vector<std::string> sources = {}, bool proxy = false,
                          relay::Limits limits = {}) {
    std::optional<ip::tcp::acceptor> acceptor;
    if (at.address().is_loopback())
      acceptor.emplace(io_.io(), at);
    else
      inNetns(netns_->server(), [&] { acceptor.emplace(io_.io(), at); });
    relay::TcpSettings settings{
        .listener = std::move(*acceptor), .targetPort = targetPort, .cancel = cancel_};
    for (const auto& s : sources) settings.sources.push_back(*relay::Cidr::parse(s));
    settings.proxyLine = proxy;
    settings.limits = limits;
    const auto bound = settings.listener.local_endpoint();
    if (done_.valid()) earlier_.push_back(std::move(done_));
    done_ = boost::asio::co_spawn(io_.io(), relay::forwardTcp(std::move(settings)), boost::asio::use_future);
    return bound;
  }

  // A client in the client namespace, from the given address and port.
  Fd clientFrom(const std::string& address, const ip::tcp::endpoint& to, std::uint16_t port = 0) {
    Fd s;
    inNetns(netns_->client(), [&] { s = tcpClient(to, {ip::make_address(address), port}); });
    return s;
  }

  // `n` clients of the forwarder at `at`, each shown to be relayed by an echoed byte; fewer when
  // one is not.
  static std::vector<Fd> relayedClients(const ip::tcp::endpoint& at, int n) {
    std::vector<Fd> clients;
    for (int i = 0; i < n; ++i) {
      auto c = tcpClient(at);
      if (!sendAll(c, "a") || readSome(c, 1) != "a") {
        ADD_FAILURE() << "client " << i << " was not relayed";
        break;
      }
      clients.push_back(std::move(c));
    }
    return clients;
  }

  void TearDown() override {
    cancel_->cancel();
    if (done_.valid()) {
      EXPECT_EQ(done_.wait_for(5s), std::future_status::ready);
    }
    for (auto& f : earlier_) EXPECT_EQ(f.wait_for(5s), std::future_status::ready);
  }

  static NetnsPair* netns_;
  IoThreads io_;
  std::shared_ptr<CancelSignal> cancel_ = std::make_shared<CancelSignal>();
  std::future<void> done_;
  std::vector<std::future<void>> earlier_;  // forwarders started before the latest one
};
NetnsPair* TcpForwarderTest::netns_ = nullptr;

TEST_F(TcpForwarderTest, SourcesDecideWhoIsRelayed) {
  struct Case {
    std::vector<std::string> sources;
    std::string client;
    bool relayed;
  };
  for (const auto& c : std::vector<Case>{{{"10.1.0.0/16"}, "10.1.2.3", true},
                                         {{"10.1.0.0/16"}, "10.2.0.1", false},
                                         {{"2001:db8::/32", "10.1.0.0/16"}, "10.2.0.1", false},
                                         {{}, "10.1.2.3", true},
                                         {{}, "10.2.0.1", true}}) {
    SCOPED_TRACE(c.client + (c.sources.empty() ? " with no sources" : " with " + c.sources.back()));
    auto cancel = std::make_shared<CancelSignal>();
    cancel_.swap(cancel);
    Target target(io_.io(), Target::Mode::Echo);
    const auto at = start(target.port(), {ip::make_address("192.168.1.20"), 0}, c.sources);
    auto s = clientFrom(c.client, at);
    ASSERT_GE(s.fd, 0);
    sendAll(s, "ping");
    ::shutdown(s.fd, SHUT_WR);
    EXPECT_EQ(readToEnd(s), c.relayed ? "ping" : "");
    EXPECT_EQ(target.accepted(), c.relayed ? 1 : 0);
    cancel_->cancel();
    ASSERT_EQ(done_.wait_for(5s), std::future_status::ready);
  }
}

TEST_F(TcpForwarderTest, ProxyLineNamesClientAndListenerWhateverTheSources) {
  Target target(io_.io(), Target::Mode::Echo);
  const auto at = start(target.port(), {ip::make_address("192.168.1.20"), 443}, {"10.1.0.0/16"}, true);
  auto s = clientFrom("198.51.100.20", at, 50000);
  ASSERT_GE(s.fd, 0);
  sendAll(s, "GET /");
  ::shutdown(s.fd, SHUT_WR);
  // the echo returns the line too: the client side sees exactly what the target received
  EXPECT_EQ(readToEnd(s), "PROXY TCP4 198.51.100.20 192.168.1.20 50000 443\r\nGET /");
  EXPECT_EQ(target.receivedWhenEnded(0), "PROXY TCP4 198.51.100.20 192.168.1.20 50000 443\r\nGET /");
}

TEST_F(TcpForwarderTest, ProxyLineForIpv6Clients) {
  Target target(io_.io(), Target::Mode::Echo);
  const auto at = start(target.port(), {ip::make_address("2001:db8:1::20"), 0}, {}, true);
  auto s = clientFrom("2001:db8:2::20", at, 50001);
  ASSERT_GE(s.fd, 0);
  ::shutdown(s.fd, SHUT_WR);
  EXPECT_EQ(readToEnd(s),
            "PROXY TCP6 2001:db8:2::20 2001:db8:1::20 50001 " + std::to_string(at.port()) + "\r\n");
}

TEST_F(TcpForwarderTest, HalfCloseFromTheClientStillCarriesTheReply) {
  Target target(io_.io(), Target::Mode::Echo);
  const auto at = start(target.port(), {ip::address_v4::loopback(), 0});
  auto s = tcpClient(at);
  const std::string big(1 << 20, 'x');  // more than any buffer on the way holds
  std::thread writer([&] {
    sendAll(s, big);
    ::shutdown(s.fd, SHUT_WR);
  });
  const auto back = readToEnd(s);
  writer.join();
  EXPECT_EQ(back.size(), big.size());
  EXPECT_EQ(back, big);
}

TEST_F(TcpForwarderTest, HalfCloseFromTheTargetLeavesTheClientSending) {
  Target target(io_.io(), Target::Mode::Greet);
  const auto at = start(target.port(), {ip::address_v4::loopback(), 0});
  auto s = tcpClient(at);
  EXPECT_EQ(readToEnd(s), "hello");  // the target's end arrives while our side is still open
  ASSERT_TRUE(sendAll(s, "still here"));
  ::shutdown(s.fd, SHUT_WR);
  EXPECT_EQ(target.receivedWhenEnded(0), "still here");
}

TEST_F(TcpForwarderTest, The257thClientIsClosedAndAFreedPermitIsReused) {
  Target target(io_.io(), Target::Mode::Echo);
  const auto at = start(target.port(), {ip::address_v4::loopback(), 0});
  auto clients = relayedClients(at, 256);
  ASSERT_EQ(clients.size(), 256u);
  auto extra = tcpClient(at);
  ASSERT_GE(extra.fd, 0);
  EXPECT_EQ(readToEnd(extra), "");
  EXPECT_EQ(target.accepted(), 256);

  ::shutdown(clients.front().fd, SHUT_WR);
  EXPECT_EQ(readToEnd(clients.front()), "");
  bool served = false;
  for (int attempt = 0; attempt < 100 && !served; ++attempt) {
    auto next = tcpClient(at);
    served = sendAll(next, "b") && readSome(next, 1) == "b";
    if (!served) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(served);
}

TEST_F(TcpForwarderTest, CancellationClosesOpenConnectionsAndTheListener) {
  Target target(io_.io(), Target::Mode::Echo);
  const auto at = start(target.port(), {ip::address_v4::loopback(), 0});
  auto clients = relayedClients(at, 3);
  ASSERT_EQ(clients.size(), 3u);
  cancel_->cancel();
  ASSERT_EQ(done_.wait_for(5s), std::future_status::ready);
  for (auto& c : clients) EXPECT_EQ(readToEnd(c), "");  // ended, not left hanging
  EXPECT_LT(tcpClient(at).fd, 0);
  EXPECT_EQ(target.receivedWhenEnded(2), "a");
}

TEST_F(TcpForwarderTest, AnUnreachableTargetCostsOnlyThatClient) {
  std::uint16_t unused = 0;
  {
    ip::tcp::acceptor probe(io_.io(), {ip::address_v4::loopback(), 0});
    unused = probe.local_endpoint().port();
  }
  const auto at = start(unused, {ip::address_v4::loopback(), 0});
  for (int i = 0; i < 3; ++i) {
    auto refused = tcpClient(at);
    ASSERT_GE(refused.fd, 0);
    EXPECT_EQ(readToEnd(refused), "");
  }
  EXPECT_EQ(done_.wait_for(0s), std::future_status::timeout);
}

TEST_F(TcpForwarderTest, AResetOnEitherSideIsPassedOnAsAReset) {
  {
    SCOPED_TRACE("the client resets");
    Target target(io_.io(), Target::Mode::Echo);
    const auto at = start(target.port(), {ip::address_v4::loopback(), 0});
    auto s = tcpClient(at);
    ASSERT_TRUE(sendAll(s, "x"));
    ASSERT_EQ(readSome(s, 1), "x");
    const linger abort{1, 0};
    ::setsockopt(s.fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    s.close();
    EXPECT_EQ(target.receivedWhenEnded(0), "x");
    EXPECT_TRUE(target.endedByReset(0));  // a broken connection is not taken for a finished one
  }
  {
    SCOPED_TRACE("the target resets");
    Target target(io_.io(), Target::Mode::Abort);
    const auto at = start(target.port(), {ip::address_v4::loopback(), 0});
    auto s = tcpClient(at);
    ASSERT_TRUE(sendAll(s, "x"));
    char c = 0;
    errno = 0;
    EXPECT_EQ(::recv(s.fd, &c, 1, 0), -1);
    EXPECT_EQ(errno, ECONNRESET);
  }
}

// splice(2) into a socket whose peer has gone raises SIGPIPE (it takes no MSG_NOSIGNAL), which at
// its default disposition ends the whole process: a running forwarder has it ignored.
TEST_F(TcpForwarderTest, ARunningForwarderCannotBeEndedBySigpipe) {
  Target echo(io_.io(), Target::Mode::Echo);
  EXPECT_EQ(relayedClients(start(echo.port(), {ip::address_v4::loopback(), 0}), 1).size(), 1u);
  struct sigaction current {};
  ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &current), 0);
  EXPECT_EQ(current.sa_handler, SIG_IGN);
}

TEST_F(TcpForwarderTest, AClientThatEndsBeforeTheTargetAnswersStillReachesIt) {
  FullListener slow(io_.io());  // the forwarder's first attempt goes unanswered
  ASSERT_GE(slow.queued.fd, 0);
  const auto at = start(slow.port(), {ip::address_v4::loopback(), 0});
  auto s = tcpClient(at);
  ASSERT_GE(s.fd, 0);
  ::shutdown(s.fd, SHUT_WR);
  std::this_thread::sleep_for(200ms);  // the forwarder sees the end while its attempt waits
  // making room lets the repeated attempt through: it arrives, and ends as the client did
  slow.acceptor.non_blocking(true);
  std::vector<ip::tcp::socket> accepted;
  for (int i = 0; i < 500 && accepted.size() < 2; ++i) {
    error_code ec;
    auto next = slow.acceptor.accept(ec);
    if (ec)
      std::this_thread::sleep_for(10ms);
    else
      accepted.push_back(std::move(next));
  }
  ASSERT_EQ(accepted.size(), 2u) << "the forwarder's attempt never arrived";
  auto& relayed = accepted.back();
  relayed.non_blocking(false);
  char c = 0;
  error_code ec;
  relayed.read_some(boost::asio::buffer(&c, 1), ec);
  EXPECT_EQ(ec, boost::asio::error::eof);
  relayed.shutdown(ip::tcp::socket::shutdown_send);
  EXPECT_EQ(readToEnd(s), "");
}

std::size_t openDescriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST_F(TcpForwarderTest, AFloodOfConnectionAttemptsLeavesThe256ServedAndCostsNothing) {
  Target target(io_.io(), Target::Mode::Echo);
  const auto at = start(target.port(), {ip::address_v4::loopback(), 0});
  auto clients = relayedClients(at, 256);
  ASSERT_EQ(clients.size(), 256u);
  const auto before = openDescriptors();
  int refused = 0;
  std::map<std::string, int> otherwise;
  for (int wave = 0; wave < 100; ++wave) {
    std::vector<Fd> attempts;
    for (int i = 0; i < 100; ++i) {
      attempts.push_back(tcpClient(at));
      // the reset can overtake the end of the client's own connect()
      if (attempts.back().fd < 0)
        errno == ECONNRESET ? ++refused : ++otherwise[std::string("connect: ") + std::strerror(errno)];
    }
    for (auto& a : attempts) {
      if (a.fd < 0) continue;
      const auto got = readToEnd(a);
      got.empty() ? ++refused : ++otherwise["relayed"];
    }
  }
  EXPECT_EQ(refused, 10000);
  for (const auto& [what, n] : otherwise) ADD_FAILURE() << n << " attempts: " << what;
  EXPECT_EQ(target.accepted(), 256);
  // nothing of the refused attempts stays open on the forwarder's side
  EXPECT_LE(openDescriptors(), before + 2);
  for (std::size_t i = 0; i < clients.size(); ++i) {
    ASSERT_TRUE(sendAll(clients[i], "b"));
    ASSERT_EQ(readSome(clients[i], 1), "b") << "client " << i;
  }
}

TEST_F(TcpForwarderTest, AClientThatStopsReadingHoldsTheTargetBackInsteadOfBuffering) {
  Target target(io_.io(), Target::Mode::Flood);
  const auto at = start(target.port(), {ip::address_v4::loopback(), 0});
  auto client = tcpClient(at);
  ASSERT_GE(client.fd, 0);
  // the target's writes stop once the buffers on the way are full
  std::size_t stalledAt = 0;
  for (int i = 0, unchanged = 0; i < 200 && unchanged < 3; ++i) {
    std::this_thread::sleep_for(100ms);
    const auto now = target.sent();
    unchanged = now == stalledAt && now > 0 ? unchanged + 1 : 0;
    stalledAt = now;
  }
  EXPECT_GT(stalledAt, 0u);
  EXPECT_EQ(target.sent(), stalledAt) << "the target never stalled";
  EXPECT_LT(stalledAt, std::size_t{48} << 20);
  // reading again lets everything through, in order
  const auto got = readSome(client, stalledAt + (1 << 20));
  ASSERT_EQ(got.size(), stalledAt + (1 << 20));
  std::size_t wrong = 0;
  for (std::size_t i = 0; i < got.size(); ++i) wrong += got[i] != static_cast<char>(i % 251);
  EXPECT_EQ(wrong, 0u);
}

TEST_F(TcpForwarderTest, ATargetThatNeverAnswersCostsOnlyItsClientForTheConnectLimit) {
  FullListener silent(io_.io());
  ASSERT_GE(silent.queued.fd, 0);
  Target live(io_.io(), Target::Mode::Echo);
  const auto hanging = start(silent.port(), {ip::address_v4::loopback(), 0}, {}, false,
                             {.tcpConnections = 1, .connectLimit = 500ms});
  const auto served = start(live.port(), {ip::address_v4::loopback(), 0});
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt == 0 ? "first client" : "the permit came back");
    const auto begun = std::chrono::steady_clock::now();
    auto waiting = tcpClient(hanging);
    ASSERT_GE(waiting.fd, 0);
    auto other = tcpClient(served);
    ASSERT_TRUE(sendAll(other, "b"));
    EXPECT_EQ(readSome(other, 1), "b");  // while the connection attempt hangs
    EXPECT_EQ(readToEnd(waiting), "");
    const auto waited = std::chrono::steady_clock::now() - begun;
    EXPECT_GE(waited, 450ms);
    EXPECT_LT(waited, 3s);
    std::this_thread::sleep_for(100ms);  // the permit returns just after the client is let go
  }
}

}  // namespace
}  // namespace qv::testing
