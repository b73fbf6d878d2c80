/*
 * Runs tables of cases through two checks that decide whether an address or a host name belongs to
 * the public internet. The first takes parsed addresses; the second takes raw text, which may be a
 * domain name or an address literal. On failure the offending text is printed, so a broken case
 * can be found in its table.
 */
#include "addr/addr.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qv::addr {
namespace {

TEST(AddrTest, PublicAddresses) {
  struct Case {
    const char* address;
    bool isPublic;
  } cases[] = {
      {"1.2.3.4", true},          {"8.8.8.8", true},
      {"2a00::1", true},          {"2001:4860::8888", true},
      {"192.168.1.10", false},    {"100.100.0.1", false},
      {"203.0.113.5", false},     {"169.254.1.1", false},
      {"255.255.255.255", false}, {"::1", false},
      {"2001:db8::1", false},     {"100.63.255.255", true},
      {"100.128.0.0", true},      {"172.15.0.1", true},
      {"172.32.0.1", true},       {"172.16.0.1", false},
      {"172.31.255.255", false},  {"0.1.2.3", false},
      {"10.255.255.255", false},  {"11.0.0.0", true},
      {"127.0.0.1", false},       {"192.0.2.1", false},
      {"192.0.3.1", true},        {"198.51.100.7", false},
      {"198.51.101.7", true},     {"224.0.0.1", false},
      {"239.255.255.255", false}, {"240.0.0.1", false},
      {"223.255.255.255", true},  {"::", false},
      {"fe80::1", false},         {"fc00::1", false},
      {"ff02::1", false},         {"::ffff:1.2.3.4", false},
      {"3fff:ffff::1", true},     {"4000::1", false},
      {"2001:db9::1", true},      {"1fff:ffff::1", false},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(isPublicAddress(boost::asio::ip::make_address(k.address)), k.isPublic) << k.address;
  }
  // The same address passes in the table above; the scope id alone must turn the answer.
  boost::asio::ip::address_v6 scoped = boost::asio::ip::make_address_v6("2a00::1");
  scoped.scope_id(1);
  EXPECT_FALSE(isPublicAddress(scoped));
}

TEST(AddrTest, PublicHostNames) {
  const std::string label63(63, 'a');
  // Three labels of 63, three dots and a last label of 61 make 189 + 3 + 61 = 253. One more "b"
  // gives 254 while that label, now 62, stays within 63, so only the total length can fail it.
  std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  ASSERT_EQ(name253.size(), 253u);
  struct Case {
    // A std::string, not a C string, so that the case with an embedded NUL keeps all 9 characters;
    // cut at the NUL it would read as the public 1.2.3.4.
    std::string text;
    bool passes;
  } cases[] = {
      {"ab.cd", true},
      {"example.com", true},
      {"a-b.example.co", true},
      {"A1.B2", true},
      {"localhost", false},
      {"ab.cd.", false},
      {".ab.cd", false},
      {"ab..cd", false},
      {"-ab.cd", false},
      {"ab-.cd", false},
      {"ab.-cd", false},
      {"ab.cd-", false},
      {label63 + ".com", true},
      {label63 + "a.com", false},
      {name253, true},
      {name253 + "b", false},
      {"ab_c.com", false},
      {"ab c.com", false},
      {"exämple.com", false},
      {"", false},
      {".", false},
      {"1.2.3.4", true},
      {"10.0.0.1", false},
      {"192.168.1.10", false},
      {"2a00::1", true},
      {"::1", false},
      {"2001:db8::1", false},
      {"999.1.1.1", true},  // not an address, so judged as a name of numeric labels
      {std::string("1.2.3.4\0x", 9), false},
      {"[2a00::1]", false},
      {"example.com:443", false},
      // a zone index names a local interface, never a place on the internet
      {"2a00::1%1", false},
      {"2a00::1%eth0", false},
      {"2a00::1%zz", false},
      {"2a00::1%", false},
      {"1.2.3.4%1", false},
  };
  for (const auto& k : cases) EXPECT_EQ(isPublicHostName(k.text), k.passes) << k.text;
}

}  // namespace
}  // namespace qv::addr
