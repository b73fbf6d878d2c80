// Conversations from a public client through the real relay to a local service: TCP with its
// half-closes in both orders, UDP datagrams, a closed local port, and the slot's retries.
#include "proxy_fixture.hpp"

#include <gtest/gtest.h>

namespace qv::proxytest {
namespace {

using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
using relaytest::EchoService;

int addService(Linked& l, std::uint16_t port, const std::string& protocol) {
  return l.h.call(
      l.h.proxy().add(json::object{{"project", nullptr}, {"target", port}, {"protocol", protocol}}));
}

// Ephemeral ports may fall into the refused project range; those services are made again.
template <class Service, class... A>
std::unique_ptr<Service> servicePortAbove32999(A... args) {
  for (;;) {
    auto s = std::make_unique<Service>(args...);
    if (s->port() < 32000 || s->port() > 32999) return s;
  }
}

int publicPort(Linked& l, int slot) {
  return static_cast<int>(l.h.waitState(slot, "Connected").at("port").as_int64());
}

tcp::endpoint relayEndpoint(int port) {
  return {asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(port)};
}

// A service that speaks first and closes its sending side, then collects what the client sends.
class ClosesFirst {
 public:
  ClosesFirst() : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    thread_ = std::thread([this] {
      tcp::socket s(io_);
      acceptor_.accept(s);
      asio::write(s, asio::buffer(std::string("hello from the service")));
      s.shutdown(tcp::socket::shutdown_send);
      boost::system::error_code ec;
      asio::read(s, asio::dynamic_buffer(received_), ec);
      done_.set_value();
    });
  }
  ~ClosesFirst() {
    acceptor_.close();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string received() {
    if (done_future_.wait_for(10s) != std::future_status::ready) return "<service never saw the end>";
    return received_;
  }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::string received_;
  std::promise<void> done_;
  std::future<void> done_future_ = done_.get_future();
  std::thread thread_;
};

TEST(ProxyFlows, TcpCarriesBytesWithHalfClosesInBothOrders) {
  Linked l;
  l.pair();
  auto echo = servicePortAbove32999<EchoService>(EchoService::Kind::tcpEcho);
  const int echoSlot = addService(l, echo->port(), "tcp");
  const int port = publicPort(l, echoSlot);

  // The public client closes first: the gateway's "fin" shuts the local side, whose echo
  // still comes back, then the service's end travels back as "fin".
  std::string big(3 * 65535 + 11, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 13 + i / 7);
  {
    asio::io_context io;
    tcp::socket client(io);
    client.connect(relayEndpoint(port));
    asio::write(client, asio::buffer(big));
    client.shutdown(tcp::socket::shutdown_send);
    std::string back;
    boost::system::error_code ec;
    asio::read(client, asio::dynamic_buffer(back), ec);
    EXPECT_EQ(ec, asio::error::eof);
    EXPECT_EQ(back, big);
  }

  // The service closes first: its "fin" reaches the client as the end, and what the client
  // sends afterwards still reaches the service.
  auto first = servicePortAbove32999<ClosesFirst>();
  const int firstSlot = addService(l, first->port(), "tcp");
  const int firstPort = publicPort(l, firstSlot);
  asio::io_context io;
  tcp::socket client(io);
  client.connect(relayEndpoint(firstPort));
  std::string greeting;
  boost::system::error_code ec;
  asio::read(client, asio::dynamic_buffer(greeting), ec);
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_EQ(greeting, "hello from the service");
  asio::write(client, asio::buffer(std::string("late words")));
  client.shutdown(tcp::socket::shutdown_send);
  EXPECT_EQ(first->received(), "late words");
}

TEST(ProxyFlows, UdpDatagramsGoBothWaysAndAClosedPortEndsTheTcpFlow) {
  Linked l;
  l.pair();
  auto echo = servicePortAbove32999<EchoService>(EchoService::Kind::udpEcho);
  const int slot = addService(l, echo->port(), "udp");
  const int port = publicPort(l, slot);
  asio::io_context io;
  udp::socket client(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  const udp::endpoint relay(asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(port));
  for (std::size_t size : {std::size_t{5}, std::size_t{1200}, std::size_t{60000}}) {
    const std::string datagram(size, static_cast<char>('a' + size % 26));
    std::string back(65536, '\0');
    std::size_t n = 0;
    // The first datagram opens the flow; a datagram lost while it opens is sent again.
    for (int tries = 0; tries < 20 && n == 0; ++tries) {
      client.send_to(asio::buffer(datagram), relay);
      udp::endpoint from;
      client.non_blocking(false);
      ::timeval tv{0, 250000};
      ::setsockopt(client.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      boost::system::error_code ec;
      n = client.receive_from(asio::buffer(back), from, 0, ec);
      if (ec) n = 0;
    }
    back.resize(n);
    EXPECT_EQ(back, datagram) << size;
  }

  // Nothing listens on the rule's port: the public client's connection ends at once.
  tcp::acceptor probe(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const std::uint16_t closedPort = probe.local_endpoint().port();
  probe.close();
  if (closedPort >= 32000 && closedPort <= 32999) GTEST_SKIP() << "ephemeral port in the project range";
  const int closedSlot = addService(l, closedPort, "tcp");
  const int closedPublic = publicPort(l, closedSlot);
  tcp::socket c(io);
  c.connect(relayEndpoint(closedPublic));
  std::string nothing;
  boost::system::error_code ec;
  asio::read(c, asio::dynamic_buffer(nothing), ec);
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
  EXPECT_TRUE(nothing.empty());
  EXPECT_EQ(l.h.rule(closedSlot).at("status").at("state").as_string(), "Connected");
}

TEST(ProxyFlows, ASlotShowsTheFailureAndReconnectsWhenTheRelayIsBack) {
  Linked l;
  l.pair();
  const int slot = addService(l, 8080, "tcp");
  const auto before = l.h.waitState(slot, "Connected");
  EXPECT_EQ(l.relay.stop(), 0);
  // The gateway went away: the slot reports why (the closing, then the refused binding).
  const auto until = std::chrono::steady_clock::now() + 10s;
  std::string state = "Connected";
  while (state == "Connected" && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(50ms);
    state = std::string(l.h.rule(slot).at("status").at("state").as_string());
  }
  EXPECT_NE(state, "Connected");
  EXPECT_NE(state, "Connecting");
  // The account service is down too: the refresh is refused with the reason, the plan is kept.
  EXPECT_NE(l.h.refusal(l.h.proxy().refresh()), "");
  EXPECT_EQ(l.h.list().at("plan").at("account").as_string(), "alice");
  EXPECT_EQ(l.h.list().at("rules").as_array().size(), 1u);
  l.relay.start();
  const auto after = l.h.waitState(slot, "Connected");
  EXPECT_EQ(after.at("port"), before.at("port"));  // the relay keeps a slot's port
}

}  // namespace
}  // namespace qv::proxytest
