// The relay testing from outside whether a linked installation's own address answers on a
// public port, and refusing to test anything else.
#include "relay_peer.hpp"

#include <gtest/gtest.h>

namespace qv::relaytest {
namespace {

// The headers are taken by value so that the key can be added to whatever the caller passes, such
// as an X-Forwarded-For.
HttpReply askOutsideTest(const RelayProcess& relay, const std::string& key, const std::string& body,
                         std::vector<std::pair<std::string, std::string>> headers = {}) {
  headers.emplace_back("Authorization", "Bearer " + key);
  return request(http::ClientRequest{.method = boost::beast::http::verb::post,
                                     .url = relay.origin() + "api/local-proxy/reachability",
                                     .headers = std::move(headers),
                                     .body = body});
}

// The port is an int and goes in unchecked, so that values outside the valid range can be sent:
// portBody(65536) gives {"protocol":"tcp","port":65536}.
std::string portBody(int port, const std::string& protocol = "tcp") {
  return R"({"protocol":")" + protocol + R"(","port":)" + std::to_string(port) + "}";
}

// A relay with one account, a signed-in browser and an installation paired through it. Failures
// throw, because the fatal assertions of GoogleTest cannot be used in a constructor.
struct LinkedInstallation {
  explicit LinkedInstallation(std::vector<std::string> extra = {})
      : relay(std::move(extra)), browser(relay.origin()), inst(relay.origin()) {
    if (browser.login("alice", relay.addAccount("alice")).status != 303)
      throw std::runtime_error("login failed");
    inst.pairWith(browser);
  }
  // The relay is declared first because the other two are built from its origin, and members are
  // initialised in the order of declaration.
  RelayProcess relay;
  Browser browser;
  Installation inst;
};

TEST(RelayOutsideTest, AnswersForTheLinkedInstallationsOwnAddressOnly) {
  LinkedInstallation l;
  // The context is never run and nothing is accepted. A listening socket is enough, since the
  // kernel completes the connection by itself.
  asio::io_context io;
  asio::ip::tcp::acceptor open(io, {asio::ip::make_address("127.0.0.1"), 0});
  const int openPort = open.local_endpoint().port();
  // The port was bound for a moment and released again, so a connection to it is refused as long
  // as no other process takes it.
  const int closedPort = freeTcpPort();

  auto reachable = askOutsideTest(l.relay, l.inst.key(), portBody(openPort));
  ASSERT_EQ(reachable.status, 200u) << reachable.body;
  EXPECT_EQ(reachable.json().at("reachable"), true);
  EXPECT_EQ(reachable.json().at("host"), "127.0.0.1");
  EXPECT_EQ(reachable.json().at("port"), openPort);
  auto refused = askOutsideTest(l.relay, l.inst.key(), portBody(closedPort));
  ASSERT_EQ(refused.status, 200u) << refused.body;
  EXPECT_EQ(refused.json().at("reachable"), false);
  EXPECT_EQ(refused.json().at("detail"), "The connection was refused.");

  Installation stranger(l.relay.origin());
  // An empty error means that only the status is compared.
  struct Refusal {
    std::string key, body;
    unsigned status;
    std::string error;
  } refusals[] = {
      {l.inst.key(), portBody(openPort, "udp"), 400, "Only TCP ports can be tested from outside."},
      {l.inst.key(), portBody(0), 400, "Give the public port to test, 1 to 65535."},
      {l.inst.key(), portBody(65536), 400, "Give the public port to test, 1 to 65535."},
      {l.inst.key(), R"({"protocol":"tcp","port":"80"})", 400, "Give the public port to test, 1 to 65535."},
      {stranger.key(), portBody(openPort), 403, "This installation is not linked to an account."},
      {"not-a-key", portBody(openPort), 401, ""},
  };
  // Ports 0 and 65536 lie just outside the range, and a port given as a string is refused like
  // them. The stranger's key is accepted but not linked, hence 403, while a malformed key gets
  // 401.
  for (const auto& r : refusals) {
    auto reply = askOutsideTest(l.relay, r.key, r.body);
    EXPECT_EQ(reply.status, r.status) << r.body << " " << reply.body;
    if (!r.error.empty()) {
      EXPECT_NE(reply.body.find(r.error), std::string::npos) << reply.body;
    }
  }

  // Ten tests a minute per installation: two were made above.
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(askOutsideTest(l.relay, l.inst.key(), portBody(openPort)).status, 200u);
  // Two tests above and eight in the loop make ten, so this is the eleventh. The refused requests
  // in the table do not count: with the four 400 replies included, the loop would have met the
  // limit early.
  EXPECT_EQ(askOutsideTest(l.relay, l.inst.key(), portBody(openPort)).status, 429u);
}

TEST(RelayOutsideTest, BehindAProxyTestsOnlyAPublicForwardedAddress) {
  // Reached through a TLS proxy on this machine: the peer is loopback, and only the proxy's
  // X-Forwarded-For names the installation. None of these is public, so nothing is dialled.
  LinkedInstallation l({"--origin", "https://relay.example.test/"});
  // The port is really open, so a 400 below comes from the address and not from a failed
  // connection.
  asio::io_context io;
  asio::ip::tcp::acceptor open(io, {asio::ip::make_address("127.0.0.1"), 0});
  const int port = open.local_endpoint().port();
  // The empty entry stands for a request without the header. In the list of two, the last address
  // is the one that the nearest proxy would have added, and it is private.
  for (const char* forwarded : {"", "127.0.0.1", "10.0.0.5", "203.0.113.9, 192.168.1.2", "not an address"}) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (*forwarded) headers.emplace_back("X-Forwarded-For", forwarded);
    auto reply = askOutsideTest(l.relay, l.inst.key(), portBody(port), headers);
    EXPECT_EQ(reply.status, 400u) << forwarded << " " << reply.body;
    EXPECT_NE(reply.body.find("The relay cannot see a public address for this installation."),
              std::string::npos)
        << reply.body;
  }
}

}  // namespace
}  // namespace qv::relaytest
