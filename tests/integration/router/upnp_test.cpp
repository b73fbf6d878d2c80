// UPnP IGD mappings and pinholes against miniupnpd: the lease the router reports, traffic from
// the WAN host through the mapping into a forwarder, and every refusal of another's mapping.
#include "integration/router/router_fixture.hpp"
#include "qv/deadline.hpp"
#include "support/error_of.hpp"

#include <thread>

namespace qv::testing {
namespace {

namespace ip = boost::asio::ip;
using namespace std::chrono_literals;

const std::string kForeign = "That router port already belongs to another service.";

std::optional<Listed> find(const std::vector<Listed>& rows, std::uint16_t external) {
  for (const auto& r : rows)
    if (r.external == external) return r;
  return std::nullopt;
}

class UpnpTest : public RouterTest, public ::testing::WithParamInterface<bool> {};

TEST_P(UpnpTest, MapsRenewsAndReleasesWithTheRoutersLease) {
  const bool udp = GetParam();
  const char* protocol = udp ? "UDP" : "TCP";
  startRouter({});
  Published service(io_, ip::make_address(kLanAddress), 18443, udp);
  EXPECT_EQ(fromWan(ip::make_address(kRouterWan), 18080, udp), "");

  auto mapped = map(18443, 18080, udp);
  EXPECT_EQ(mapped->external().text(), std::string(kRouterExternal) + ":18080");
  auto row = find(listMappings(), 18080);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->protocol, protocol);
  EXPECT_EQ(row->client, kLanAddress);
  EXPECT_EQ(row->internal, 18443);
  EXPECT_EQ(row->description, "Quorvelin-test");
  EXPECT_GE(row->lease, 175);
  EXPECT_LE(row->lease, 180);
  EXPECT_EQ(fromWan(ip::make_address(kRouterWan), 18080, udp), udp ? "ping" : "hello");

  std::this_thread::sleep_for(2s);
  EXPECT_EQ(await(mapped->renew()).text(), std::string(kRouterExternal) + ":18080");
  row = find(listMappings(), 18080);
  ASSERT_TRUE(row);
  EXPECT_GE(row->lease, 178);  // the renewal started a new 180 s lease

  await(mapped->release());
  EXPECT_FALSE(find(listMappings(), 18080));
  EXPECT_EQ(fromWan(ip::make_address(kRouterWan), 18080, udp), "");
}

INSTANTIATE_TEST_SUITE_P(Protocols, UpnpTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Udp" : "Tcp"; });

TEST_F(RouterTest, AForeignMappingOnOurPortIsNeverTouched) {
  // another description, and ours from another internal client
  for (const auto* description : {"someone-else", "Quorvelin-test"}) {
    SCOPED_TRACE(description);
    startRouter({});
    ASSERT_NO_FATAL_FAILURE(foreignMapping(description, 18080));
    EXPECT_EQ(errorOf([&] { map(18443, 18080); }), kForeign);
    auto row = find(listMappings(), 18080);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->client, kOtherLanAddress);
  }
}

TEST_F(RouterTest, RenewAndReleaseRefuseAPortThatChangedHands) {
  startRouter({});
  auto mapped = map(18443, 18080);
  // the router comes back holding someone else's mapping on our port
  startRouter({.leases = {leaseLine("TCP", 18080, kOtherLanAddress, 9000, "someone-else")}});
  EXPECT_EQ(errorOf([&] { await(mapped->renew()); }), kForeign);
  EXPECT_EQ(errorOf([&] { await(mapped->release()); }), kForeign);
  auto row = find(listMappings(), 18080);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->description, "someone-else");
  EXPECT_EQ(routerLog().find("DeletePortMapping"), std::string::npos);
}

TEST_F(RouterTest, ReleasingADroppedMappingSendsNoDelete) {
  startRouter({});
  auto mapped = map(18443, 18080);
  startRouter({});  // the router forgot it
  const auto before = routerLog().size();
  await(mapped->release());
  EXPECT_EQ(routerLog().substr(before).find("DeletePortMapping"), std::string::npos);
  // renewing recreates it
  auto again = map(18443, 18080);
  startRouter({});
  EXPECT_EQ(await(again->renew()).port, 18080);
  EXPECT_TRUE(find(listMappings(), 18080));
}

TEST_F(RouterTest, ARouterThatFallsSilentEndsTheRenewalWithinTheCallersLimit) {
  startRouter({});
  auto mapped = map(18443, 18080);
  pauseRouter(true);
  const auto start = std::chrono::steady_clock::now();
  auto renewed = await(withinLimit(mapped->renew(), 2s));
  EXPECT_FALSE(renewed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  pauseRouter(false);
}

TEST_F(RouterTest, OpensAnIpv6PinholeOnlyForTheSamePort) {
  startRouter({});
  const auto address = ip::make_address(kLan6Address);
  EXPECT_EQ(errorOf([&] { map(18443, 18444, false, false, kLan6Address); }),
            "IPv6 requires the same host and internet port.");
  Published service(io_, address, 18443, false);
  EXPECT_EQ(fromWan(address, 18443, false), "");
  auto mapped = map(18443, 18443, false, false, kLan6Address);
  EXPECT_EQ(mapped->external().text(), "[2a00:77:1::2]:18443");
  EXPECT_EQ(fromWan(address, 18443, false), "hello");
  EXPECT_EQ(await(mapped->renew()).text(), "[2a00:77:1::2]:18443");
  await(mapped->release());
  EXPECT_EQ(fromWan(address, 18443, false), "");
}

TEST_F(RouterTest, Ipv6WithoutUpnpNeverTriesNatPmpOrPcp) {
  startRouter({.upnp = false});
  const auto before = routerLog().size();
  EXPECT_EQ(errorOf([&] { map(18443, 18443, false, false, kLan6Address); }),
            "The router does not advertise an IPv6 firewall service. Allow this address and port in its IPv6 "
            "firewall.");
  const auto log = routerLog().substr(before);
  EXPECT_EQ(log.find("PCP"), std::string::npos) << log;
  EXPECT_EQ(log.find("NAT-PMP"), std::string::npos) << log;
}

}  // namespace
}  // namespace qv::testing
