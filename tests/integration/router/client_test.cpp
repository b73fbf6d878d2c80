// The NAT-PMP and PCP fallback against miniupnpd with UPnP switched off: which protocol the
// probe finds, the port the router chooses, the dashboard's exact-port rule, a router that
// falls silent, and the release's two ways to fail.
#include "integration/router/router_fixture.hpp"
#include "support/error_of.hpp"

#include <thread>

namespace qv::testing {
namespace {

namespace ip = boost::asio::ip;
using namespace std::chrono_literals;

const std::string kUnavailable =
    "Automatic mapping is unavailable for this port. Choose manual routing and enter the displayed rule in "
    "your "
    "router.";

bool ruleFor(const std::string& ruleset, std::uint16_t external) {
  return ruleset.find("dport " + std::to_string(external) + " ") != std::string::npos;
}

struct Variant {
  const char* name;
  const char* portMapping;  // what the router answers: both (PCP is taken), pcp or natpmp
  const char* logged;       // what miniupnpd logs for the request
  bool udp;
};
// Test listings show the case's name, not its bytes.
void PrintTo(const Variant& c, std::ostream* out) {
  *out << c.name;
}

class PortMappingTest : public RouterTest, public ::testing::WithParamInterface<Variant> {};

TEST_P(PortMappingTest, MapsRenewsAndReleases) {
  const auto v = GetParam();
  startRouter({.upnp = false, .portMapping = v.portMapping});
  Published service(io_, ip::make_address(kLanAddress), 18443, v.udp);
  auto lease = map(18443, 18081, v.udp);
  EXPECT_EQ(lease->external().text(), std::string(kRouterExternal) + ":18081");
  EXPECT_NE(routerLog().find(v.logged), std::string::npos);
  EXPECT_TRUE(ruleFor(routerRuleset(), 18081));
  EXPECT_EQ(fromWan(ip::make_address(kRouterWan), 18081, v.udp), v.udp ? "ping" : "hello");
  std::this_thread::sleep_for(1500ms);  // past a refresh of the client's own
  EXPECT_EQ(await(lease->renew()).text(), std::string(kRouterExternal) + ":18081");
  await(lease->release());
  EXPECT_FALSE(ruleFor(routerRuleset(), 18081));
  EXPECT_EQ(fromWan(ip::make_address(kRouterWan), 18081, v.udp), "");
}

TEST_P(PortMappingTest, TakesTheRoutersPortExceptForTheDashboard) {
  const auto v = GetParam();
  const char* protocol = v.udp ? "UDP" : "TCP";
  startRouter({.upnp = false,
               .portMapping = v.portMapping,
               .leases = {leaseLine(protocol, 40122, kOtherLanAddress, 40122, "someone-else")}});
  auto lease = map(18443, 40122, v.udp);
  const auto port = lease->external().port;
  EXPECT_EQ(port, 40123);  // the next free one
  EXPECT_TRUE(ruleFor(routerRuleset(), port));
  await(lease->release());

  EXPECT_EQ(errorOf([&] { map(18443, 40122, v.udp, true); }), kUnavailable);
  // the refused mapping went again, the other one stays
  const auto rules = routerRuleset();
  EXPECT_FALSE(ruleFor(rules, port));
  EXPECT_TRUE(ruleFor(rules, 40122));
}

INSTANTIATE_TEST_SUITE_P(Protocols, PortMappingTest,
                         ::testing::Values(Variant{"PcpTcp", "both", "PCP", false},
                                           Variant{"PcpUdp", "pcp", "PCP", true},
                                           Variant{"NatPmpTcp", "natpmp", "NAT-PMP", false},
                                           Variant{"NatPmpUdp", "natpmp", "NAT-PMP", true}),
                         [](const auto& info) { return info.param.name; });

TEST_F(RouterTest, ARouterWithoutAnyMappingProtocolIsReported) {
  startRouter({.upnp = false, .portMapping = "off"});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(
      errorOf([&] { map(18443, 18081); }),
      "The router did not advertise PCP or NAT-PMP. Enable automatic mapping for this machine or choose "
      "manual routing.");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 6s);  // 3 s search and a 2 s probe
}

TEST_F(RouterTest, ALeaseLostMidwayFailsTheRenewal) {
  startRouter({.upnp = false});
  auto lease = map(18443, 18081);
  pauseRouter(true);
  std::string error = "(no error)";
  for (int i = 0; i < 80 && error == "(no error)"; ++i) {
    std::this_thread::sleep_for(100ms);
    error = errorOf([&] { await(lease->renew()); });
  }
  EXPECT_EQ(error, "Router lease unavailable");
  pauseRouter(false);
}

TEST_F(RouterTest, AReleaseTheRouterNeverConfirmsIsReported) {
  timing_.clientRefresh = 60s;
  startRouter({.upnp = false});
  auto lease = map(18443, 18081);
  pauseRouter(true);
  EXPECT_EQ(errorOf([&] { await(lease->release()); }), "The router mapping is still active.");
  pauseRouter(false);
}

}  // namespace
}  // namespace qv::testing
