// The forwarder's Windows loops on loopback under Wine: TCP relaying with half-close, opening
// bytes, source refusal, permits and cancellation; UDP sessions with replies from the listening
// port, the session limit, idle expiry and cancellation.
#include "relay/relay.hpp"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>

namespace qv::relay {
namespace {

namespace ip = boost::asio::ip;
using boost::system::error_code;
using namespace std::chrono_literals;
constexpr auto kTuple = asio::as_tuple(use_awaitable);

// Blocking client reads give up after `limit` instead of hanging a failed test.
template <class Socket>
void limitWaits(Socket& s, std::chrono::milliseconds limit) {
  const DWORD ms = static_cast<DWORD>(limit.count());
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
}

// Forwarders and targets run here on two threads, as in the controller; clients block on the test's.
class Fixture : public ::testing::Test {
 protected:
  Fixture() : work_(io_.get_executor()) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // Stops whatever still runs (targets, sessions); their tasks end with the context.
  ~Fixture() override {
    cancel_->cancel();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  // Runs a forwarder on the forwarders' context; finished() tells whether it has completed.
  void spawn(awaitable<void> body) {
    auto done = std::make_shared<std::promise<void>>();
    finished_ = done->get_future();
    asio::co_spawn(io_, std::move(body), [done](std::exception_ptr) { done->set_value(); });
  }
  bool finished() { return finished_.wait_for(5s) == std::future_status::ready; }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  asio::io_context clientIo_;  // never run: client sockets only block
  std::shared_ptr<CancelSignal> cancel_ = std::make_shared<CancelSignal>();
  std::future<void> finished_;
};

// ---- TCP ----

awaitable<void> echo(ip::tcp::socket s) {
  std::array<char, 4096> buffer;
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buffer), kTuple);
    if (ec) break;
    auto [writeError, written] = co_await asio::async_write(s, asio::buffer(buffer.data(), n), kTuple);
    if (writeError) co_return;
  }
  // the client's end is passed back as ours
  error_code ignored;
  s.shutdown(ip::tcp::socket::shutdown_send, ignored);
}

awaitable<void> echoServer(std::shared_ptr<ip::tcp::acceptor> a) {
  for (;;) {
    auto [ec, s] = co_await a->async_accept(kTuple);
    if (ec) co_return;
    asio::co_spawn(a->get_executor(), echo(std::move(s)), asio::detached);
  }
}

struct Read {
  std::string data;
  error_code end;  // eof for an orderly end, a reset, or timed_out when neither came
};

Read readToEnd(ip::tcp::socket& s) {
  Read r;
  asio::read(s, asio::dynamic_buffer(r.data), r.end);
  return r;
}

class TcpForwarderWindows : public Fixture {
 protected:
  TcpForwarderWindows() {
    target_->open(ip::tcp::v4());
    target_->bind({ip::address_v4::loopback(), 0});
    target_->listen();
    asio::co_spawn(io_, echoServer(target_), asio::detached);
  }
  TcpSettings settings() {
    ip::tcp::acceptor listener(io_, {ip::address_v4::loopback(), 0});
    listener_ = listener.local_endpoint();
    return TcpSettings{std::move(listener), target_->local_endpoint().port(), {}, false, {}, cancel_, {}};
  }
  void start(TcpSettings s) { spawn(forwardTcp(std::move(s))); }

  // A client of the forwarder that has sent `text` and ended its side. A refused client may be
  // reset before it writes: what it reads afterwards tells.
  ip::tcp::socket sendAndEnd(std::string_view text) {
    ip::tcp::socket s(clientIo_);
    s.connect(listener_);
    limitWaits(s, 5000ms);
    error_code refused;
    asio::write(s, asio::buffer(text), refused);
    if (!refused) s.shutdown(ip::tcp::socket::shutdown_send, refused);
    return s;
  }
  // True when the forwarder relays a fresh client (one try every 50 ms, 2 s at most).
  bool relaysAgain() {
    for (int i = 0; i < 40; ++i) {
      auto s = sendAndEnd("again");
      if (readToEnd(s).data == "again") return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  std::shared_ptr<ip::tcp::acceptor> target_ = std::make_shared<ip::tcp::acceptor>(io_);
  ip::tcp::endpoint listener_;
};

TEST_F(TcpForwarderWindows, BytesComeBackAndTheClientsEndIsPassedOn) {
  start(settings());
  auto s = sendAndEnd("hello through the relay");
  const auto r = readToEnd(s);
  EXPECT_EQ(r.data, "hello through the relay");
  EXPECT_EQ(r.end, asio::error::eof);
}

TEST_F(TcpForwarderWindows, OpeningBytesReachTheTargetFirst) {
  struct Case {
    const char* name;
    bool proxyLine;
    std::string opening;
    std::vector<Cidr> sources;
  };
  const auto elsewhere = *Cidr::parse("10.0.0.0/8");
  // the PROXY line turns the source test off: the receiver applies it
  for (const auto& c :
       {Case{"opening", false, "tunnel 7\n", {}}, Case{"proxy line", true, "", {elsewhere}}}) {
    SCOPED_TRACE(c.name);
    cancel_ = std::make_shared<CancelSignal>();
    auto s = settings();
    s.proxyLine = c.proxyLine;
    s.opening = c.opening;
    s.sources = c.sources;
    s.cancel = cancel_;
    start(std::move(s));
    auto client = sendAndEnd("data");
    const auto expected = c.proxyLine ? "PROXY TCP4 127.0.0.1 127.0.0.1 " +
                                            std::to_string(client.local_endpoint().port()) + " " +
                                            std::to_string(listener_.port()) + "\r\ndata"
                                      : c.opening + "data";
    EXPECT_EQ(readToEnd(client).data, expected);
    cancel_->cancel();
    EXPECT_TRUE(finished());
  }
}

TEST_F(TcpForwarderWindows, RefusedClientsAreLetGoAtOnce) {
  struct Case {
    const char* name;
    bool refusedSource;
    bool targetDown;
  };
  for (const auto& c : {Case{"refused source", true, false}, Case{"no target", false, true}}) {
    SCOPED_TRACE(c.name);
    cancel_ = std::make_shared<CancelSignal>();
    auto s = settings();
    if (c.refusedSource) s.sources = {*Cidr::parse("10.0.0.0/8")};
    if (c.targetDown) {
      ip::tcp::acceptor unused(io_, {ip::address_v4::loopback(), 0});
      s.targetPort = unused.local_endpoint().port();  // closed again before anyone connects
    }
    s.cancel = cancel_;
    start(std::move(s));
    auto client = sendAndEnd("anyone there?");
    const auto r = readToEnd(client);
    EXPECT_EQ(r.data, "");
    EXPECT_NE(r.end, asio::error::timed_out);
    cancel_->cancel();
    EXPECT_TRUE(finished());
  }
}

TEST_F(TcpForwarderWindows, ClientsBeyondThePermitsAreRefusedUntilOneIsFreed) {
  auto s = settings();
  s.limits.tcpConnections = 1;
  start(std::move(s));
  ip::tcp::socket first(clientIo_);
  first.connect(listener_);
  limitWaits(first, 5000ms);
  asio::write(first, asio::buffer("1", 1));
  std::array<char, 1> echoed{};
  asio::read(first, asio::buffer(echoed));  // relayed, so it holds the only permit

  auto second = sendAndEnd("2");
  const auto refused = readToEnd(second);
  EXPECT_EQ(refused.data, "");
  EXPECT_NE(refused.end, asio::error::timed_out);

  first.shutdown(ip::tcp::socket::shutdown_send);
  EXPECT_EQ(readToEnd(first).end, asio::error::eof);
  first.close();
  EXPECT_TRUE(relaysAgain());
}

TEST_F(TcpForwarderWindows, CancellationClosesOpenConnectionsAndTheListener) {
  start(settings());
  ip::tcp::socket open(clientIo_);
  open.connect(listener_);
  limitWaits(open, 5000ms);
  asio::write(open, asio::buffer("x", 1));
  std::array<char, 1> echoed{};
  asio::read(open, asio::buffer(echoed));

  cancel_->cancel();
  EXPECT_TRUE(finished());
  EXPECT_NE(readToEnd(open).end, asio::error::timed_out);
  ip::tcp::socket late(clientIo_);
  error_code refused;
  late.connect(listener_, refused);
  EXPECT_TRUE(refused);
}

// ---- UDP ----

// Echoes each datagram and records the source port of each (one per session).
struct UdpEcho {
  explicit UdpEcho(asio::io_context& io) : socket(io, {ip::address_v4::loopback(), 0}) {}
  std::set<std::uint16_t> sources() {
    std::lock_guard lock(m);
    return seen;
  }
  ip::udp::socket socket;
  std::mutex m;
  std::set<std::uint16_t> seen;
};

awaitable<void> udpEcho(std::shared_ptr<UdpEcho> e) {
  std::array<char, 65536> buffer;
  for (;;) {
    ip::udp::endpoint from;
    auto [ec, n] = co_await e->socket.async_receive_from(asio::buffer(buffer), from, kTuple);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) continue;
    {
      std::lock_guard lock(e->m);
      e->seen.insert(from.port());
    }
    co_await e->socket.async_send_to(asio::buffer(buffer.data(), n), from, kTuple);
  }
}

class UdpForwarderWindows : public Fixture {
 protected:
  UdpForwarderWindows() { asio::co_spawn(io_, udpEcho(target_), asio::detached); }

  void start(std::function<void(UdpSettings&)> adjust = {}) {
    ip::udp::socket listener(io_, {ip::address_v4::loopback(), 0});
    listener_ = listener.local_endpoint();
    UdpSettings s{std::move(listener), target_->socket.local_endpoint().port(), {}, cancel_, {}};
    if (adjust) adjust(s);
    spawn(forwardUdp(std::move(s)));
  }
  ip::udp::socket client() {
    ip::udp::socket s(clientIo_, {ip::address_v4::loopback(), 0});
    limitWaits(s, 500ms);
    return s;
  }
  // The reply to `text` and where it came from; "" when none came.
  std::pair<std::string, ip::udp::endpoint> ask(ip::udp::socket& s, std::string_view text) {
    error_code ec;
    s.send_to(asio::buffer(text), listener_, 0, ec);
    std::array<char, 65536> buffer;
    ip::udp::endpoint from;
    const auto n = ec ? 0 : s.receive_from(asio::buffer(buffer), from, 0, ec);
    if (ec) return {};
    return {std::string(buffer.data(), n), from};
  }

  std::shared_ptr<UdpEcho> target_ = std::make_shared<UdpEcho>(io_);
  ip::udp::endpoint listener_;
};

TEST_F(UdpForwarderWindows, RepliesComeFromTheListeningPortAndTheLargestDatagramPasses) {
  start();
  auto c = client();
  const auto [reply, from] = ask(c, "ping");
  EXPECT_EQ(reply, "ping");
  EXPECT_EQ(from, listener_);
  const std::string largest(65507, 'x');
  EXPECT_EQ(ask(c, largest).first, largest);
  EXPECT_EQ(target_->sources().size(), 1u);  // one client, one session
}

TEST_F(UdpForwarderWindows, RefusedSourcesAndClientsBeyondTheLimitGetNothing) {
  struct Case {
    const char* name;
    std::function<void(UdpSettings&)> adjust;
    bool firstServed;
  };
  const std::vector<Case> cases{
      {"refused source", [](UdpSettings& s) { s.sources = {*Cidr::parse("10.0.0.0/8")}; }, false},
      {"session limit", [](UdpSettings& s) { s.limits.udpSessions = 1; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cancel_ = std::make_shared<CancelSignal>();
    start(c.adjust);
    auto first = client();
    EXPECT_EQ(ask(first, "one").first, c.firstServed ? "one" : "");
    auto second = client();
    EXPECT_EQ(ask(second, "two").first, "");
    cancel_->cancel();
    EXPECT_TRUE(finished());
  }
}

TEST_F(UdpForwarderWindows, SilenceEndsTheSessionAndFreesItsPlace) {
  start([](UdpSettings& s) {
    s.limits.udpSessions = 1;
    s.limits.udpIdle = 300ms;
  });
  auto first = client();
  EXPECT_EQ(ask(first, "a").first, "a");
  std::this_thread::sleep_for(900ms);
  auto second = client();
  EXPECT_EQ(ask(second, "b").first, "b");
  EXPECT_EQ(target_->sources().size(), 2u);  // the second client has a session of its own
}

TEST_F(UdpForwarderWindows, CancellationStopsTheForwarder) {
  start();
  auto c = client();
  EXPECT_EQ(ask(c, "before").first, "before");
  cancel_->cancel();
  EXPECT_TRUE(finished());
  EXPECT_EQ(ask(c, "after").first, "");
}

}  // namespace
}  // namespace qv::relay
