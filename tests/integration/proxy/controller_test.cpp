// The relay routes of a real controller linked to a real relay: pairing, a rule, a conversation
// through the relay, and a kill -9 after which the next start reconnects the slot.
#include "integration/harness.hpp"
#include "integration/relay_app/relay_peer.hpp"

#include <gtest/gtest.h>

namespace qv::proxytest {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

// The slot's status once it is connected, within `wait`.
json::object connected(const test::Controller& c, const test::Headers& auth, int slot) {
  const auto until = std::chrono::steady_clock::now() + 20s;
  json::value last;
  while (std::chrono::steady_clock::now() < until) {
    auto reply = c.get("/api/proxy", auth);
    if (reply.status == 200) {
      const auto body = reply.json();
      for (const auto& rule : body.at("rules").as_array()) {
        last = rule;
        const auto& status = rule.at("status");
        if (rule.at("slot").as_int64() == slot && status.is_object() &&
            status.at("state").as_string() == "Connected") {
          return status.as_object();
        }
      }
    }
    std::this_thread::sleep_for(100ms);
  }
  ADD_FAILURE() << "never connected: " << json::serialize(last);
  return {};
}

std::string echoThrough(int port, const std::string& text) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(port)));
  asio::write(s, asio::buffer(text));
  s.shutdown(tcp::socket::shutdown_send);
  std::string back;
  boost::system::error_code ec;
  asio::read(s, asio::dynamic_buffer(back), ec);
  return back;
}

TEST(ProxyController, PairPublishConverseAndReconnectAfterAKill) {
  relaytest::RelayProcess relay;
  relay.addAccount("alice");
  test::Controller c({{"QUORVELIN_PROXY_ORIGIN", relay.origin()}});
  const auto auth = test::bearer(c.createOwner());
  EXPECT_EQ(c.get("/api/proxy").status, 401);

  auto listed = c.get("/api/proxy", auth).json().as_object();
  EXPECT_TRUE(listed.at("billing").as_string().starts_with(relay.origin() + "local/proxy?installation="));
  auto pair = c.postJson("/api/proxy/connection", json::object{{"action", "pair"}}, auth);
  ASSERT_EQ(pair.status, 200) << pair.body;
  const std::string code(pair.json().at("code").as_string());
  ASSERT_EQ(relay.command({"account", "pair", "alice", code}).code, 0);
  ASSERT_EQ(c.postJson("/api/proxy/refresh", json::object{}, auth).status, 200);
  EXPECT_EQ(c.get("/api/proxy", auth).json().at("plan").at("account").as_string(), "alice");

  std::unique_ptr<relaytest::EchoService> echo;
  do {
    echo = std::make_unique<relaytest::EchoService>(relaytest::EchoService::Kind::tcpEcho);
  } while (echo->port() >= 32000 && echo->port() <= 32999);
  auto added = c.postJson(
      "/api/proxy", json::object{{"project", nullptr}, {"target", echo->port()}, {"protocol", "tcp"}}, auth);
  ASSERT_EQ(added.status, 200) << added.body;
  EXPECT_EQ(added.json().at("slot").as_int64(), 0);
  auto refused =
      c.postJson("/api/proxy", json::object{{"project", nullptr}, {"target", 80}, {"protocol", "tcp"}}, auth);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.error(), "Choose an unreserved local service port above 1023.");

  const auto before = connected(c, auth, 0);
  EXPECT_EQ(echoThrough(static_cast<int>(before.at("port").as_int64()), "through the relay"),
            "through the relay");

  c.restart();  // kill -9 and start again
  const auto after = connected(c, auth, 0);
  EXPECT_EQ(after.at("port"), before.at("port"));
  EXPECT_EQ(echoThrough(static_cast<int>(after.at("port").as_int64()), "after the restart"),
            "after the restart");

  ASSERT_EQ(c.postJson("/api/proxy/0/remove", json::object{}, auth).status, 200);
  EXPECT_TRUE(c.get("/api/proxy", auth).json().at("rules").as_array().empty());
}

}  // namespace
}  // namespace qv::proxytest
