// Publications with automatic routing through the real controller on the LAN host: the
// mapping or pinhole the router holds while the publication runs, the WAN host reaching the
// local service through it, and removal closing it again.
#include "integration/harness.hpp"
#include "integration/router/router_fixture.hpp"

#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace qv::testing {
namespace {

namespace ip = boost::asio::ip;
namespace json = boost::json;
using namespace std::chrono_literals;

// Publishes rules through a running controller and compares three views of the result: the status
// the controller reports, the mappings or ruleset the router holds, and what a WAN client
// receives. Each test starts the router first, then a local service, then posts the rule; the id
// in the reply leads to its status and its removal. The refusal cases check that a failed
// publication leaves nothing of its own on the router. For one of them a small PCP server answers
// in place of miniupnpd.
class PublicationTest : public RouterTest {
 protected:
  PublicationTest() : owner_(controller_.createOwner()) {}

  // emplace leaves an existing key alone, so these are defaults: a rule that brings its own "kind"
  // or "firewall" keeps it.
  test::Reply publish(json::object rule) {
    rule.emplace("kind", "service");
    rule.emplace("automatic", true);
    rule.emplace("firewall", false);
    return controller_.postJson("/api/network", rule, test::bearer(owner_));
  }
  void remove(const std::string& id) {
    const auto r =
        controller_.postJson("/api/network/" + id + "/remove", json::object{}, test::bearer(owner_));
    EXPECT_EQ(r.status, 200u) << r.body;
  }
  // Reads one text field of a rule's status from the current list. An id that is no longer listed
  // gives "<gone>", which matches no expected status and shows up plainly in a failure.
  std::string status(const std::string& id, const char* key) {
    const auto list = controller_.get("/api/network", test::bearer(owner_)).json();
    for (const auto& e : list.at("rules").as_array())
      if (e.at("id") == id.c_str()) return std::string(e.at("status").at(key).as_string());
    return "<gone>";
  }

  // Must stay declared before owner_, whose initializer already calls the controller.
  test::Controller controller_;
  std::string owner_;
};

struct Case {
  const char* name;
  bool udp;
  bool ipv6;
};
// Test listings show the case's name, not its bytes.
void PrintTo(const Case& c, std::ostream* out) {
  *out << c.name;
}

class AutomaticPublicationTest : public PublicationTest, public ::testing::WithParamInterface<Case> {};

TEST_P(AutomaticPublicationTest, IsReachableFromTheWanUntilRemoved) {
  const auto c = GetParam();
  startRouter({});
  // IPv6 is opened by a pinhole without translation, so the outside port equals the listening one.
  // IPv4 is mapped from 18080 to 18443, and different numbers show that the translation really
  // happens.
  const std::uint16_t listen = 18443, external = c.ipv6 ? 18443 : 18080;
  const auto target = localService(io_, c.udp);
  const auto reply = publish({{"target", target},
                              {"listen", listen},
                              {"external", external},
                              {"protocol", c.udp ? "udp" : "tcp"},
                              {"ipv6", c.ipv6}});
  ASSERT_EQ(reply.status, 200u) << reply.body;
  const std::string id(reply.json().at("id").as_string());
  // Over IPv6 the WAN host addresses the LAN host itself; over IPv4 it addresses the router, which
  // forwards.
  const auto reached = c.ipv6 ? ip::make_address(kLan6Address) : ip::make_address(kRouterWan);
  const std::string mapped = c.ipv6 ? "[2a00:77:1::2]:18443" : std::string(kRouterExternal) + ":18080";
  EXPECT_EQ(status(id, "router"), "Mapped to " + mapped);
  if (!c.ipv6) {
    // Without this flag an empty mapping list would skip every check in the loop and pass.
    bool found = false;
    for (const auto& row : listMappings()) {
      if (row.external != external) continue;
      found = true;
      EXPECT_EQ(row.description, "Quorvelin-" + id);
      EXPECT_EQ(row.client, kLanAddress);
      EXPECT_EQ(row.internal, listen);
      EXPECT_GE(row.lease, 175);  // the monitor's first renewal came at once
    }
    EXPECT_TRUE(found);
  }
  EXPECT_EQ(fromWan(reached, external, c.udp), c.udp ? "ping" : "hello");

  remove(id);
  // An empty string means the WAN host got no answer. Traffic and the router's list are checked
  // separately, since either could outlast the other.
  EXPECT_EQ(fromWan(reached, external, c.udp), "");
  for (const auto& row : listMappings()) EXPECT_NE(row.external, external);
}

INSTANTIATE_TEST_SUITE_P(Publications, AutomaticPublicationTest,
                         ::testing::Values(Case{"Tcp", false, false}, Case{"Udp", true, false},
                                           Case{"Ipv6Tcp", false, true}),
                         [](const auto& info) { return info.param.name; });

TEST_F(PublicationTest, AForeignMappingKeepsThePublicationInactive) {
  startRouter({});
  // A fatal failure inside a helper only returns from the helper; this wrapper ends the test as
  // well, so it cannot go on without the foreign mapping in place.
  ASSERT_NO_FATAL_FAILURE(foreignMapping("someone-else", 18080));
  const auto target = localService(io_, false);
  const auto reply =
      publish({{"target", target}, {"listen", 18443}, {"external", 18080}, {"protocol", "tcp"}});
  EXPECT_EQ(reply.error(), "That router port already belongs to another service.");
  const auto rows = listMappings();
  // One row, still the other owner's: the refused publication neither replaced the mapping nor
  // added one beside it.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].description, "someone-else");
}

// NAT-PMP answers a taken port with the next free one.
TEST_F(PublicationTest, AnotherPortFromNatPmpServesAServiceButNotTheDashboard) {
  // Both wanted ports are already taken, so the router offers the next ones: 40123 for 40122,
  // which a service accepts, and 444 for 443, which the dashboard must refuse.
  startRouter({.upnp = false,
               .portMapping = "natpmp",
               .leases = {leaseLine("TCP", 40122, kOtherLanAddress, 40122, "someone-else"),
                          leaseLine("TCP", 443, kOtherLanAddress, 8443, "someone-else")}});
  const auto target = localService(io_, false);
  const auto reply =
      publish({{"target", target}, {"listen", 18443}, {"external", 40122}, {"protocol", "tcp"}});
  ASSERT_EQ(reply.status, 200u) << reply.body;
  const std::string id(reply.json().at("id").as_string());
  EXPECT_EQ(status(id, "router"), std::string("Mapped to ") + kRouterExternal + ":40123");
  EXPECT_EQ(fromWan(ip::make_address(kRouterWan), 40123, false), "hello");
  remove(id);

  const json::object dashboard{{"kind", "dashboard"}, {"listen", 18444},   {"external", 443},
                               {"protocol", "tcp"},   {"automatic", true}, {"firewall", false}};
  EXPECT_EQ(
      controller_.postJson("/api/network", dashboard, test::bearer(owner_)).error(),
      "Automatic mapping is unavailable for this port. Choose manual routing and enter the displayed rule in "
      "your router.");
  // The mapping offered on 444 has to be gone after the refusal. The trailing space keeps a longer
  // port such as 4440 from matching.
  EXPECT_EQ(routerRuleset().find("dport 444 "), std::string::npos);
}

// A PCP server on the router's LAN address that maps every request onto a private external
// address, as a router behind another NAT would; miniupnpd itself refuses to run that way.
class PrivatePcpServer {
 public:
  PrivatePcpServer() {
    // Started in the body because thread_ is declared before the flags, the mutex and the vector
    // that serve() uses; here they are all constructed. The wait that follows holds the test back
    // until the socket exists, so the controller's first request is not lost.
    thread_ = std::thread([this] { inNetns(networkName() + "-rtr", [this] { serve(); }); });
    while (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // serve() looks at stop_ after each receive, which times out after 100 ms, so the join is short.
  // It must finish before the members the thread uses are destroyed.
  ~PrivatePcpServer() {
    stop_ = true;
    thread_.join();
  }
  // Returns a copy under the lock, since the server thread may still be appending.
  std::vector<std::uint32_t> lifetimes() {
    std::lock_guard lock(m_);
    return lifetimes_;
  }

 private:
  void serve() {
    auto s = udpClient({ip::make_address("10.77.1.1"), 5351});
    // 100,000 microseconds, or 100 ms: without a timeout recvfrom could block forever and the
    // destructor's join with it.
    timeval tv{0, 100000};
    ::setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ready_ = true;
    while (!stop_) {
      std::array<std::uint8_t, 1100> in{};
      ip::udp::endpoint from;
      // Set again for every datagram, because recvfrom overwrites it with the sender's address
      // length, which sendto then uses.
      socklen_t length = sizeof(sockaddr_in);
      const auto n = ::recvfrom(s.fd, in.data(), in.size(), 0, from.data(), &length);
      // A timeout returns -1 and falls under the length test too. Anything shorter than the
      // 24-byte PCP header or not version 2, such as a NAT-PMP request, gets no answer.
      if (n < 24 || in[0] != 2) continue;
      // The reply starts as a copy of the request, so the nonce, ports and requested lifetime go
      // back unchanged and the client can match it to what it asked.
      std::vector<std::uint8_t> out(in.begin(), in.begin() + n);
      // The top bit marks a response: a MAP request, opcode 1, is answered with 0x81.
      out[1] = static_cast<std::uint8_t>(in[1] | 0x80);
      out[2] = out[3] = 0;                              // success
      std::fill(out.begin() + 8, out.begin() + 24, 0);  // epoch 0, reserved
      // A MAP message is the 24-byte header plus 36 bytes of its own, 60 in all. Other opcodes get
      // the header answer without an assigned address.
      if (in[1] == 1 && n >= 60) {
        std::lock_guard lock(m_);
        // The lifetime is big-endian in bytes 4 to 7: 0, 0, 0, 180 gives 180 seconds, and 0 asks
        // for the mapping to be deleted. It is stored before the reply goes out, so a client that
        // has its answer is already on record.
        lifetimes_.push_back(std::uint32_t{in[4]} << 24 | std::uint32_t{in[5]} << 16 | in[6] << 8 | in[7]);
        const auto external = ip::make_address_v6(ip::v4_mapped, ip::make_address_v4("10.0.0.5")).to_bytes();
        std::copy(external.begin(), external.end(), out.begin() + 44);  // the assigned address
      }
      ::sendto(s.fd, out.data(), out.size(), 0, from.data(), length);
    }
  }

  std::thread thread_;
  std::atomic<bool> ready_{false}, stop_{false};
  std::mutex m_;
  std::vector<std::uint32_t> lifetimes_;
};

TEST_F(PublicationTest, APrivateExternalAddressIsRefusedAndTheMappingReleased) {
  startRouter({.upnp = false, .portMapping = "off"});
  PrivatePcpServer pcp;
  const auto target = localService(io_, false);
  const auto reply =
      publish({{"target", target}, {"listen", 18443}, {"external", 18080}, {"protocol", "tcp"}});
  EXPECT_EQ(
      reply.error(),
      "The router returned a private WAN address. Check the upstream router or ask your ISP for a public "
      "address.");
  const auto lifetimes = pcp.lifetimes();
  // At least the mapping and its release; fatal, because front() and back() on an empty vector are
  // undefined.
  ASSERT_GE(lifetimes.size(), 2u);
  EXPECT_EQ(lifetimes.front(), 180u);
  EXPECT_EQ(lifetimes.back(), 0u);  // released
}

}  // namespace
}  // namespace qv::testing
