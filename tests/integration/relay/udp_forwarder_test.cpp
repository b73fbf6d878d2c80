// The UDP forwarder on loopback: sessions, replies from the listening port, idle expiry, limits.
#include "relay_fixture.hpp"

#include <sys/socket.h>

#include <chrono>
#include <set>

namespace qv::testing {
namespace {

namespace ip = boost::asio::ip;
using namespace std::chrono_literals;

// Echoes each datagram and records the source port it came from (the session's socket).
class EchoTarget {
 public:
  EchoTarget() : socket_(udpClient()) {
    // Replaces the 5-second limit from udpClient with 100 ms, so run() checks stop_ about ten
    // times a second and the destructor's join is short.
    timeval tv{0, 100000};
    ::setsockopt(socket_.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Started in the body, once all members exist: run() uses the mutex and vectors declared after
    // thread_.
    thread_ = std::thread([this] { run(); });
  }
  ~EchoTarget() {
    stop_ = true;
    thread_.join();
  }
  std::uint16_t port() const {
    sockaddr_in a{};
    socklen_t n = sizeof a;
    ::getsockname(socket_.fd, reinterpret_cast<sockaddr*>(&a), &n);
    return ntohs(a.sin_port);
  }
  std::vector<std::uint16_t> sourcePorts() {
    std::lock_guard lock(m_);
    return ports_;
  }
  std::vector<std::size_t> sizes() {
    std::lock_guard lock(m_);
    return sizes_;
  }

 private:
  void run() {
    // Larger than the biggest UDP payload, so recvfrom cannot cut a datagram short and sizes_
    // holds true lengths.
    std::vector<char> buf(70000);
    while (!stop_) {
      sockaddr_in from{};
      socklen_t n = sizeof from;
      const auto got =
          ::recvfrom(socket_.fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &n);
      // Mostly the 100 ms timeout; going round again rereads stop_.
      if (got < 0) continue;
      {
        // Recorded before the echo is sent, so a test that has its reply finds the datagram
        // already in both lists.
        std::lock_guard lock(m_);
        ports_.push_back(ntohs(from.sin_port));
        sizes_.push_back(static_cast<std::size_t>(got));
      }
      ::sendto(socket_.fd, buf.data(), static_cast<std::size_t>(got), 0, reinterpret_cast<sockaddr*>(&from),
               n);
    }
  }
  Fd socket_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex m_;
  std::vector<std::uint16_t> ports_;
  std::vector<std::size_t> sizes_;
};

class UdpForwarderTest : public ::testing::Test {
 protected:
  ip::udp::endpoint start(std::vector<std::string> sources = {}, std::chrono::milliseconds idle = 45s) {
    relay::UdpSettings settings{.listener = ip::udp::socket(io_.io(), {ip::address_v4::loopback(), 0}),
                                .targetPort = target_.port(),
                                .cancel = cancel_};
    for (const auto& s : sources) settings.sources.push_back(*relay::Cidr::parse(s));
    settings.limits.udpIdle = idle;
    // Port 0 let the kernel choose, and the result must be read before settings is moved into the
    // coroutine.
    const auto at = settings.listener.local_endpoint();
    done_ = boost::asio::co_spawn(io_.io(), relay::forwardUdp(std::move(settings)), boost::asio::use_future);
    return at;
  }
  void TearDown() override {
    cancel_->cancel();
    // A test that never called start() has no future to wait for. wait_for leaves the future
    // valid, so a test may already have waited on it.
    if (done_.valid()) {
      EXPECT_EQ(done_.wait_for(5s), std::future_status::ready);
    }
  }

  // Sends `data` to the forwarder and returns the reply and the port it came from.
  static std::pair<std::string, std::uint16_t> exchange(const Fd& s, const ip::udp::endpoint& to,
                                                        std::string_view data) {
    ::sendto(s.fd, data.data(), data.size(), 0, to.data(), static_cast<socklen_t>(to.size()));
    std::vector<char> buf(70000);
    sockaddr_in from{};
    socklen_t n = sizeof from;
    // The client socket is not connected and takes datagrams from any sender, so the port in
    // `from` is a real check on where the reply came from.
    const auto got = ::recvfrom(s.fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &n);
    if (got < 0) return {"(no reply)", 0};
    return {std::string(buf.data(), static_cast<std::size_t>(got)), ntohs(from.sin_port)};
  }

  // Members are destroyed in reverse order: io_ joins its threads before target_ closes the echo
  // socket.
  EchoTarget target_;
  IoThreads io_;
  std::shared_ptr<CancelSignal> cancel_ = std::make_shared<CancelSignal>();
  std::future<void> done_;
};

TEST_F(UdpForwarderTest, RepliesComeFromTheListeningPortAndTheLargestDatagramPasses) {
  const auto at = start();
  auto client = udpClient();
  EXPECT_EQ(exchange(client, at, "hello"), std::pair(std::string("hello"), at.port()));
  // 65535 bytes less 20 for the IP header and 8 for the UDP header leave 65507.
  const std::string largest(65507, 'z');  // the most an IPv4 datagram carries
  EXPECT_EQ(exchange(client, at, largest), std::pair(largest, at.port()));
  const auto ports = target_.sourcePorts();
  ASSERT_EQ(ports.size(), 2u);
  EXPECT_EQ(ports[0], ports[1]);  // one session, one socket towards the target
  EXPECT_NE(ports[0], at.port());
}

TEST_F(UdpForwarderTest, ABurstKeepsEveryDatagramWholeAndInOrder) {
  const auto at = start();
  auto client = udpClient();
  // runs of equal sizes leave in one segmented send: a shorter one ends a run or breaks it
  std::vector<std::size_t> sizes(40, 1000);
  // The 300 follows forty equal datagrams, and the 7 sits between two pairs of 1000, so the
  // lengths change both at the end of a long run and between short ones.
  sizes.insert(sizes.end(), {300, 1000, 1000, 7, 1000, 1000});
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    // Each datagram is filled with a letter taken from its index: number 40, the 300-byte one, is
    // all 'o' (40 % 26 = 14). Neighbours differ, so a swap shows up in `wrong` even when their
    // sizes match.
    const std::string d(sizes[i], static_cast<char>('a' + i % 26));
    ::sendto(client.fd, d.data(), d.size(), 0, at.data(), static_cast<socklen_t>(at.size()));
  }
  std::vector<std::size_t> echoed;
  std::size_t wrong = 0;
  std::vector<char> buf(70000);
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const auto got = ::recv(client.fd, buf.data(), buf.size(), 0);
    // A lost datagram ends the loop after the 5-second limit, and the size comparison below then
    // fails.
    if (got < 0) break;
    echoed.push_back(static_cast<std::size_t>(got));
    for (ssize_t k = 0; k < got; ++k)
      wrong += buf[static_cast<std::size_t>(k)] != static_cast<char>('a' + i % 26);
  }
  EXPECT_EQ(target_.sizes(), sizes);
  EXPECT_EQ(echoed, sizes);
  EXPECT_EQ(wrong, 0u);
}

TEST_F(UdpForwarderTest, SilenceEndsTheSessionAndTheNextDatagramOpensANewOne) {
  const auto at = start({}, 300ms);
  auto client = udpClient();
  EXPECT_EQ(exchange(client, at, "1").first, "1");
  // 100 ms is well inside the 300 ms idle limit, while the 700 ms pause further down is well past
  // it.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(exchange(client, at, "2").first, "2");  // traffic keeps the session alive
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(exchange(client, at, "3").first, "3");
  const auto ports = target_.sourcePorts();
  ASSERT_EQ(ports.size(), 3u);
  EXPECT_EQ(ports[0], ports[1]);
  // The target sees a different source port because the new session has its own socket.
  EXPECT_NE(ports[1], ports[2]);
}

TEST_F(UdpForwarderTest, SourcesAndTheSessionLimitDropDatagramsSilently) {
  const auto at = start({"127.0.0.1/32"});
  auto stranger = udpClient({ip::make_address("127.0.0.2"), 0});
  // Silence is the expected outcome here, so 300 ms replaces the 5-second wait.
  timeval tv{0, 300000};
  ::setsockopt(stranger.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  EXPECT_EQ(exchange(stranger, at, "x").first, "(no reply)");

  // Keeping the sockets open gives each client a port of its own, and so a session of its own; the
  // default 45-second idle time is meant to outlast the loop.
  std::vector<Fd> clients;
  for (int i = 0; i < 256; ++i) {
    clients.push_back(udpClient());
    ASSERT_EQ(exchange(clients.back(), at, "a").first, "a") << "client " << i;
  }
  auto extra = udpClient();
  ::setsockopt(extra.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  EXPECT_EQ(exchange(extra, at, "b").first, "(no reply)");
  EXPECT_EQ(exchange(clients[7], at, "c").first, "c");  // the open sessions carry on
  // 256 datagrams "a" and one "c"; neither the stranger's "x" nor the extra client's "b" reached
  // the target.
  EXPECT_EQ(target_.sourcePorts().size(), 257u);
}

TEST_F(UdpForwarderTest, CancellationStopsReceivingWhileSessionsRunOut) {
  const auto at = start({}, 300ms);
  auto client = udpClient();
  EXPECT_EQ(exchange(client, at, "a").first, "a");
  cancel_->cancel();
  // Ready means that forwardUdp has finished, so "b" is sent only after that and the target's
  // count has to stay at one.
  ASSERT_EQ(done_.wait_for(5s), std::future_status::ready);
  timeval tv{0, 300000};
  ::setsockopt(client.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  EXPECT_EQ(exchange(client, at, "b").first, "(no reply)");
  EXPECT_EQ(target_.sourcePorts().size(), 1u);
}

}  // namespace
}  // namespace qv::testing
