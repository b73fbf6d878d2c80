// A relay restarted keeps its accounts, links and ports: installations reconnect within their
// 8-second back-off to the same public port, also when it went down under load.
#include "relay_peer.hpp"

#include <gtest/gtest.h>

namespace qv::relaytest {
namespace {

using tcp = asio::ip::tcp;

std::string echoOnce(int port, const std::string& text) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(port)});
  asio::write(socket, asio::buffer(text));
  socket.shutdown(tcp::socket::shutdown_send);
  std::string out;
  boost::system::error_code ec;
  asio::read(socket, asio::dynamic_buffer(out), ec);
  return out;
}

TEST(RelayRestart, UnderLoadInstallationsReconnectToTheSamePorts) {
  RelayProcess relay;
  const std::string password = relay.addAccount("alice");
  Browser browser(relay.origin());
  ASSERT_EQ(browser.login("alice", password).status, 303u);
  Installation inst(relay.origin());
  inst.pairWith(browser);
  const std::string connection(inst.binding().json().at("connection").as_string());
  EchoService echo(EchoService::Kind::tcpEcho);
  EchoService udpEcho(EchoService::Kind::udpEcho);
  inst.startSlot(0, {.protocol = "tcp", .target = echo.port()});
  inst.startSlot(1, {.protocol = "udp", .target = udpEcho.port()});
  auto tcpAddress = inst.address(0);
  auto udpAddress = inst.address(1);
  ASSERT_TRUE(tcpAddress && udpAddress);

  // Load: streams running through the relay as it stops.
  std::atomic<bool> running{true};
  std::vector<std::thread> load;
  struct Join {
    std::atomic<bool>& running;
    std::vector<std::thread>& threads;
    ~Join() {
      running = false;
      for (auto& t : threads) {
        if (t.joinable()) t.join();
      }
    }
  } join{running, load};
  for (int i = 0; i < 8; ++i) {
    load.emplace_back([&] {
      while (running) {
        try {
          echoOnce(tcpAddress->second, std::string(256 * 1024, 'L'));
        } catch (const std::exception&) {
          std::this_thread::sleep_for(50ms);
        }
      }
    });
  }
  std::this_thread::sleep_for(500ms);
  const int before = inst.attempts(0);
  EXPECT_EQ(relay.stop(), 0);
  EXPECT_NE(relay.log().find("stopped"), std::string::npos);
  const auto down = std::chrono::steady_clock::now();
  relay.start();
  for (int i = 0; i < 400 && inst.attempts(0) == before; ++i) std::this_thread::sleep_for(50ms);
  auto again = inst.address(0, 5s);
  ASSERT_TRUE(again) << inst.lastFailure(0) << "\n" << relay.log();
  // The first retry after the 8 s back-off, not a later one, on a busy machine too.
  EXPECT_LT(std::chrono::steady_clock::now() - down, 14s);
  EXPECT_EQ(again->second, tcpAddress->second);
  auto udpAgain = inst.address(1, 12s);
  ASSERT_TRUE(udpAgain);
  EXPECT_EQ(udpAgain->second, udpAddress->second);
  running = false;
  for (auto& t : load) t.join();
  load.clear();
  EXPECT_EQ(echoOnce(again->second, "after the restart"), "after the restart");

  // The account and the link are still there.
  EXPECT_EQ(inst.binding().json().at("connection").as_string(), connection);
  Browser later(relay.origin());
  EXPECT_EQ(later.login("alice", password).status, 303u);
  // A killed relay keeps them too.
  const int beforeKill = inst.attempts(0);
  relay.kill();
  relay.start();
  EXPECT_EQ(inst.binding().json().at("connection").as_string(), connection);
  for (int i = 0; i < 400 && inst.attempts(0) == beforeKill; ++i) std::this_thread::sleep_for(50ms);
  auto afterKill = inst.address(0, 5s);
  ASSERT_TRUE(afterKill) << inst.lastFailure(0) << "\n" << relay.log();
  EXPECT_EQ(afterKill->second, tcpAddress->second);
}

}  // namespace
}  // namespace qv::relaytest
