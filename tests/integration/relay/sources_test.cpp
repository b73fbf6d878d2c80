// Address blocks and the PROXY line, without sockets.
#include "relay/relay.hpp"

#include <gtest/gtest.h>

namespace qv::relay {
namespace {

namespace ip = boost::asio::ip;

TEST(Cidr, ContainsOnlyItsOwnFamilyAndPrefix) {
  struct Case {
    const char* block;
    const char* address;
    bool inside;
  };
  // The /25 block spans .128 to .255, so .127 falls just outside. A /7 ignores the last bit of the
  // first byte, so fd00::/7 is accepted with that bit set. A block without a length matches a
  // single address, and contains() treats a mapped ::ffff: address as IPv6.
  for (const auto& c : std::vector<Case>{{"10.1.0.0/16", "10.1.2.3", true},
                                         {"10.1.0.0/16", "10.2.0.1", false},
                                         {"10.1.0.0/16", "::ffff:10.1.2.3", false},
                                         {"10.1.2.3", "10.1.2.3", true},
                                         {"10.1.2.3", "10.1.2.4", false},
                                         {"0.0.0.0/0", "203.0.113.9", true},
                                         {"192.168.1.128/25", "192.168.1.127", false},
                                         {"192.168.1.128/25", "192.168.1.200", true},
                                         {"2001:db8::/32", "2001:db8:ffff::1", true},
                                         {"2001:db8::/32", "2001:db9::1", false},
                                         {"::/0", "10.1.2.3", false},
                                         {"fd00::/7", "fdff::1", true}}) {
    auto block = Cidr::parse(c.block);
    ASSERT_TRUE(block) << c.block;
    EXPECT_EQ(block->contains(ip::make_address(c.address)), c.inside) << c.block << " " << c.address;
  }
}

TEST(Cidr, RefusesMalformedBlocks) {
  // 33 and 129 are one past the longest IPv4 and IPv6 prefixes; "10.1/16" fails for its shortened
  // address.
  for (const char* text :
       {"", "10.1.0.0/", "10.1.0.0/33", "::/129", "10.1.0.0/1x", "example.org/8", "10.1/16"})
    EXPECT_FALSE(Cidr::parse(text)) << text;
  EXPECT_EQ(Cidr::parse("10.0.0.0/99").error(), "Invalid address block: 10.0.0.0/99");
}

TEST(Sources, EmptyListAllowsAllAndMappedClientsCountAsIpv4) {
  const std::vector<Cidr> blocks{*Cidr::parse("10.1.0.0/16")};
  EXPECT_TRUE(sourceAllowed({}, ip::make_address("10.2.0.1")));
  // contains() alone refuses a mapped address, as the first table shows, so sourceAllowed has to
  // unwrap it before comparing.
  EXPECT_TRUE(sourceAllowed(blocks, ip::make_address("::ffff:10.1.2.3")));
  EXPECT_FALSE(sourceAllowed(blocks, ip::make_address("::ffff:10.2.0.1")));
}

TEST(ProxyLine, NamesFamilyAddressesThenPorts) {
  EXPECT_EQ(proxyLine({ip::make_address("198.51.100.20"), 50000}, {ip::make_address("192.168.1.20"), 443}),
            "PROXY TCP4 198.51.100.20 192.168.1.20 50000 443\r\n");
  // Addresses are printed in canonical form whatever their input spelling: "2001:db8::0:1" becomes
  // "2001:db8::1" and "DB8" turns lower case. Ports 1 and 65535 show that no padding or truncation
  // occurs.
  EXPECT_EQ(proxyLine({ip::make_address("2001:db8::0:1"), 1}, {ip::make_address("2001:DB8::2"), 65535}),
            "PROXY TCP6 2001:db8::1 2001:db8::2 1 65535\r\n");
}

}  // namespace
}  // namespace qv::relay
