// The account link, rules and slots against the real relay, and the origin rules.
#include "proxy_fixture.hpp"
#include "qv/crypto.hpp"
#include "qv/error.hpp"
#include "store/data_dir.hpp"

#include <gtest/gtest.h>

namespace qv::proxytest {
namespace {

using tcp = asio::ip::tcp;
using udp = asio::ip::udp;

TEST(ProxyOrigin, OnlyHttpsOrLoopbackHttpWithBarePath) {
  struct Case {
    std::string url;
    bool allowHttp;
    bool accepted;
  };
  const std::vector<Case> cases{
      {"https://relay.example.com/", true, true},
      {"http://127.0.0.1:8080/", true, true},
      {"http://localhost:1/", true, true},
      {"http://127.0.0.1:8080/", false, false},
      {"http://relay.example.com/", true, false},
      {"https://relay.example.com/x/", true, false},
      {"https://relay.example.com", true, false},
      {"https://relay.example.com/?a=1", true, false},
      {"https://u:p@relay.example.com/", true, false},
      {"https://relay.example.com/#f", true, false},
      {"ftp://relay.example.com/", true, false},
      {"relay.example.com", true, false},
  };
  for (const auto& c : cases) {
    std::string message;
    try {
      proxy::checkOrigin(c.url, c.allowHttp);
    } catch (const std::exception& e) {
      message = e.what();
    }
    // checkOrigin reports by throwing, so an empty message means accepted. The text is compared as
    // well, so that some unrelated exception does not pass for a refusal.
    EXPECT_EQ(message.empty(), c.accepted) << c.url;
    if (!c.accepted) {
      EXPECT_EQ(message, proxy::kBadOrigin) << c.url;
    }
  }
  // The scheme maps https to wss and http to ws, and the origin's closing slash and the path's
  // leading one become a single slash.
  EXPECT_EQ(proxy::webSocketUrl("https://r.example/", "/v1/listen/0/tcp"), "wss://r.example/v1/listen/0/tcp");
  EXPECT_EQ(proxy::webSocketUrl("http://127.0.0.1:9/", "/v1/flow"), "ws://127.0.0.1:9/v1/flow");
  EXPECT_THROW(proxy::webSocketUrl("nonsense", "/v1/flow"), Error);
}

TEST(ProxyAccount, WithoutOriginEverythingIsRefusedAndSlotsRetry) {
  OriginVariable origin("");
  ProxyHarness h;
  auto listed = h.list();
  EXPECT_TRUE(listed.at("billing").is_null());
  EXPECT_TRUE(listed.at("plan").is_null());
  // The same missing origin gives two texts: pairing reports the service as unavailable, a refresh
  // reports the missing configuration.
  EXPECT_EQ(h.refusal(h.proxy().connection(json::object{{"action", "pair"}})), proxy::kUnavailable);
  EXPECT_EQ(h.refusal(h.proxy().refresh()), proxy::kNotConfigured);
  // A stored rule still runs its control connection, which fails with the configuration text.
  store::openDatabase(h.dir()).exec(
      "INSERT INTO proxy_rules(slot,project,target,protocol) VALUES(3,NULL,8080,'tcp')");
  // Called after the insert, so the stored rule is there to be brought up. Slot 3 without slots 0
  // to 2 also shows that slots may have gaps.
  h.call(h.proxy().start());
  h.waitState(3, std::string(proxy::kNotConfigured));
  // Changes the variable under a proxy that already exists; the different refusal shows that the
  // origin is read after construction too.
  OriginVariable bad("http://relay.example.com/");
  EXPECT_EQ(h.refusal(h.proxy().refresh()), proxy::kBadOrigin);
}

// One installation goes through its whole life here, and each step builds on the rules and the
// binding left by the steps before it.
TEST(ProxyAccount, PairRefreshDisconnectAndTheRefusalsOfAdding) {
  Linked l;
  EXPECT_EQ(l.h.refusal(l.h.proxy().connection(json::object{{"action", "link"}})), proxy::kUnknownAction);
  // Not linked yet: the service port is fine, the connection is not.
  EXPECT_EQ(
      l.h.refusal(l.h.proxy().add(json::object{{"project", nullptr}, {"target", 8080}, {"protocol", "tcp"}})),
      proxy::kRefreshFirst);
  l.pair();
  auto listed = l.h.list();
  const auto& plan = listed.at("plan").as_object();
  EXPECT_FALSE(plan.contains("gateway"));
  EXPECT_EQ(plan.at("account").as_string(), "alice");
  const std::string connection(plan.at("connection").as_string());
  // The binding stored in the settings is the plan's connection; a later refresh is judged against
  // it.
  EXPECT_EQ(l.h.setting("proxy-binding"), connection);
  // Reads the key from the same data directory as the proxy. The billing address carries the
  // SHA-256 of that key in hex, not the key itself.
  const std::string key = store::loadOrCreateKey(l.h.dir(), "proxy.key");
  EXPECT_EQ(listed.at("billing").as_string(),
            l.relay.origin() + "local/proxy?installation=" + crypto::sha256Hex(key));

  struct Refused {
    json::object body;
    std::string_view message;
  };
  // Port 18800 is the dashboard port the harness configures, 70000 does not fit in 16 bits, and
  // "8080" is text instead of a number; all three get the reserved-port message. For the last two
  // rows, p1 has 32010 for tcp but not for udp, and p2 has no port.
  const std::vector<Refused> refused{
      {{{"project", nullptr}, {"target", 8080}, {"protocol", "sctp"}}, proxy::kChooseProtocol},
      {{{"project", nullptr}, {"target", 80}, {"protocol", "tcp"}}, proxy::kReservedPort},
      {{{"project", nullptr}, {"target", 2375}, {"protocol", "tcp"}}, proxy::kReservedPort},
      {{{"project", nullptr}, {"target", 32500}, {"protocol", "udp"}}, proxy::kReservedPort},
      {{{"project", nullptr}, {"target", 18800}, {"protocol", "tcp"}}, proxy::kReservedPort},
      {{{"project", nullptr}, {"target", 70000}, {"protocol", "tcp"}}, proxy::kReservedPort},
      {{{"project", nullptr}, {"target", "8080"}, {"protocol", "tcp"}}, proxy::kReservedPort},
      {{{"project", "p1"}, {"target", 32010}, {"protocol", "udp"}}, proxy::kNoProjectPort},
      {{{"project", "p2"}, {"target", 32010}, {"protocol", "tcp"}}, proxy::kNoProjectPort},
  };
  // Has to precede the loop: the udp row for p1 is meant to fail on the protocol although the port
  // number exists.
  l.h.addProjectPort("p1", 32010, "tcp");
  for (const auto& r : refused)
    EXPECT_EQ(l.h.refusal(l.h.proxy().add(r.body)), r.message) << json::serialize(r.body);

  // Slots: lowest free, reused after a removal; the same port twice is refused.
  const json::object project{{"project", "p1"}, {"target", 32010}, {"protocol", "tcp"}};
  EXPECT_EQ(l.h.call(l.h.proxy().add(project)), 0);
  EXPECT_EQ(l.h.refusal(l.h.proxy().add(project)), proxy::kDuplicate);
  EXPECT_EQ(
      l.h.call(l.h.proxy().add(json::object{{"project", nullptr}, {"target", 8080}, {"protocol", "tcp"}})),
      1);
  // Port 8080 is already taken for tcp, so the protocol counts when duplicates are looked for.
  EXPECT_EQ(
      l.h.call(l.h.proxy().add(json::object{{"project", nullptr}, {"target", 8080}, {"protocol", "udp"}})),
      2);
  // Slots 0 and 2 stay taken, so the next add gets 1 and not 3.
  l.h.call(l.h.proxy().remove(1));
  EXPECT_EQ(
      l.h.call(l.h.proxy().add(json::object{{"project", nullptr}, {"target", 9090}, {"protocol", "tcp"}})),
      1);
  // Each rule's control connection comes up with its public address.
  for (int slot : {0, 1, 2}) {
    // add returns before the control connection is up, hence the wait.
    auto status = l.h.waitState(slot, "Connected");
    EXPECT_EQ(status.at("host").as_string(), "127.0.0.1");
    EXPECT_GE(status.at("port").as_int64(), l.relay.firstPort());
  }
  // A second refresh with the same connection keeps every rule.
  l.h.call(l.h.proxy().refresh());
  EXPECT_EQ(l.h.list().at("rules").as_array().size(), 3u);
  // Project deletion takes its rules.
  l.h.call(l.h.proxy().removeForProject("p1"));
  // Slot 0 belonged to p1; slots 1 and 2 have no project and stay.
  EXPECT_EQ(l.h.list().at("rules").as_array().size(), 2u);

  // Disconnect: every rule goes, the binding is cleared, the plan dropped.
  l.h.call(l.h.proxy().connection(json::object{{"action", "disconnect"}, {"connection", connection}}));
  // This assignment destroys the object that plan refers into, so plan must not be used from here
  // on; connection is a copy and stays valid.
  listed = l.h.list();
  EXPECT_TRUE(listed.at("rules").as_array().empty());
  EXPECT_TRUE(listed.at("plan").is_null());
  // An empty value, not "<missing>": the setting stays stored and is blanked.
  EXPECT_EQ(l.h.setting("proxy-binding"), "");
}

TEST(ProxyAccount, ARefreshFindingAnotherConnectionRemovesEveryRule) {
  Linked l;
  l.pair();
  EXPECT_EQ(
      l.h.call(l.h.proxy().add(json::object{{"project", nullptr}, {"target", 8080}, {"protocol", "tcp"}})),
      0);
  l.h.waitState(0, "Connected");
  // Unlinked on the relay's side and paired again: a new connection.
  auto code = l.h.call(l.h.proxy().connection(json::object{{"action", "pair"}}));
  ASSERT_EQ(l.relay.command({"account", "pair", "alice", std::string(code.at("code").as_string())}).code, 0);
  // Has to be read before the refresh, which may store a new binding.
  const std::string before = l.h.setting("proxy-binding");
  l.h.call(l.h.proxy().refresh());
  const std::string after = l.h.setting("proxy-binding");
  // Both answers of the relay to a repeated pairing are covered, so the test holds whether or not
  // the connection changes.
  if (after != before) {
    EXPECT_TRUE(l.h.list().at("rules").as_array().empty());
  } else {
    // The relay kept the connection on a repeated pairing: simulate another one.
    store::setSetting(*std::make_unique<db::Connection>(store::openDatabase(l.h.dir())), "proxy-binding",
                      "other");
    // The rule notices the foreign binding without a refresh and stays listed with that state. The
    // refresh below is what removes it.
    l.h.waitState(0, std::string(proxy::kConnectionChanged));
    l.h.call(l.h.proxy().refresh());
    EXPECT_TRUE(l.h.list().at("rules").as_array().empty());
    // The refresh replaces "other" with the relay's own connection, which in this branch equals
    // the earlier one.
    EXPECT_EQ(l.h.setting("proxy-binding"), before);
  }
}

TEST(ProxyAccount, TheLinkedRelayTestsAPortFromOutside) {
  Linked l;
  asio::io_context io;
  // Port 0 lets the system choose a free port. The listen backlog completes the handshake, so io
  // need not run and nothing has to accept.
  asio::ip::tcp::acceptor open(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto openPort = open.local_endpoint().port();
  // Not linked yet: nothing to ask, the page keeps its own text.
  EXPECT_EQ(l.h.call(l.h.proxy().outsideReachability(openPort)), std::nullopt);
  l.pair();
  EXPECT_EQ(
      l.h.call(l.h.proxy().outsideReachability(openPort)),
      "Reachable from the internet at 127.0.0.1:" + std::to_string(openPort) + " (tested by the relay).");
  // Nothing listens on this port, so the relay's attempt is refused at once and the text can name
  // the reason.
  const auto closedPort = relaytest::freeTcpPort();
  EXPECT_EQ(l.h.call(l.h.proxy().outsideReachability(closedPort)),
            "Not reachable from the internet at 127.0.0.1:" + std::to_string(closedPort) +
                ": The connection was refused.");
}

}  // namespace
}  // namespace qv::proxytest
