/*
 * Pins how firewall rules for published ports are read, refused, turned into packet filter lines
 * and applied by a helper container. JSON goes through parseFirewallRules, which gives either
 * rules or an error with a field path and a message; firewallRuleLines and firewallRulesJson then
 * work on the parsed rules. The broker's own firewallRules takes the whole request body, also
 * checks the port range from Settings, and reports a refusal by throwing Refused instead of
 * returning an error.
 */
#include "broker/node_ops.hpp"
#include "node/node.hpp"

#include <gtest/gtest.h>

namespace qv::broker {
namespace {

namespace node = agent::node;

TEST(FirewallRules, SourcesAreIpv4AddressesOrRangesInCanonicalForm) {
  struct Case {
    std::string text, canonical;
  } cases[] = {
      {"10.1.2.3", "10.1.2.3"},
      {"10.0.0.0/8", "10.0.0.0/8"},
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"255.255.255.255/32", "255.255.255.255/32"},
      {"::1", ""},
      {"2001:db8::/32", ""},
      {"10.1.2", ""},
      {"10.1.2.3.4", ""},
      {"10.1.2.256", ""},
      {"010.1.2.3", ""},
      {"10.1.2.3/33", ""},
      {"10.1.2.3/", ""},
      {"10.1.2.3/08", ""},
      {" 10.1.2.3", ""},
      {"10.1.2.3;reboot", ""},
      {"10.1.2.3 -j ACCEPT", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(node::canonicalIpv4(c.text), c.canonical) << c.text;
}

TEST(FirewallRules, RefusedRulesNameTheFieldAndTheReason) {
  constexpr std::string_view ipv4 = "Only IPv4 source rules are supported on these published ports";
  struct Case {
    std::string rules, field, message;
  } cases[] = {
      {R"({"rules":1})", "rules", "Invalid firewall rules"},
      {R"([{"public":0,"proto":"tcp","allow":["1.2.3.4"]}])", "rules.0.public", "Invalid firewall port"},
      {R"([{"public":65536,"proto":"tcp","allow":["1.2.3.4"]}])", "rules.0.public", "Invalid firewall port"},
      {R"([{"public":"30001","proto":"tcp","allow":["1.2.3.4"]}])", "rules.0.public",
       "Invalid firewall port"},
      {R"([{"public":30001,"proto":"icmp","allow":["1.2.3.4"]}])", "rules.0.proto",
       "Invalid firewall protocol"},
      {R"([{"public":30001,"proto":"tcp","allow":[]}])", "rules.0.allow",
       "A firewall rule needs at least one allowed source"},
      {R"([{"public":30001,"proto":"tcp","allow":["1.2.3.4","fe80::1"]}])", "rules.0.allow.1",
       std::string(ipv4)},
      {R"([{"public":30001,"proto":"tcp","allow":[7]}])", "rules.0.allow.0", std::string(ipv4)},
      {R"([{"public":30001,"proto":"tcp","allow":["1.2.3.4"],"jump":"ACCEPT"}])", "rules.0.jump",
       "Unknown firewall rule field"},
  };
  for (const auto& c : cases) {
    json::value value = json::parse(c.rules);
    // The first case is an object, so its rules member, the number 1, is passed on to show that a
    // non-array is refused under the plain field rules. Paths count from zero: the second source
    // of the first rule is rules.0.allow.1.
    auto parsed = node::parseFirewallRules(value.is_object() ? value.at("rules") : value);
    ASSERT_FALSE(parsed) << c.rules;
    EXPECT_EQ(parsed.error().field, c.field) << c.rules;
    EXPECT_EQ(parsed.error().message, c.message) << c.rules;
  }
}

TEST(FirewallRules, OnePortKeepsAllItsSourcesBeforeItsDrop) {
  auto rules = node::parseFirewallRules(json::parse(R"([
      {"public":30001,"proto":"tcp","allow":["10.1.2.3","10.9.0.0/16"]},
      {"public":30002,"proto":"udp","allow":["192.0.2.7"]},
      {"public":30001,"proto":"tcp","allow":["10.1.2.3","198.51.100.1"]}])"));
  ASSERT_TRUE(rules) << rules.error().field;
  std::string tcp = "-p tcp -m conntrack --ctstate NEW --ctorigdstport 30001";
  std::string udp = "-p udp -m conntrack --ctstate NEW --ctorigdstport 30002";
  EXPECT_EQ(node::firewallRuleLines(*rules), tcp + " -s 10.1.2.3 -j RETURN\n" + tcp +
                                                 " -s 10.9.0.0/16 -j RETURN\n" + tcp +
                                                 " -s 198.51.100.1 -j RETURN\n" + tcp + " -j DROP\n" + udp +
                                                 " -s 192.0.2.7 -j RETURN\n" + udp + " -j DROP\n");
  EXPECT_EQ(node::firewallRuleLines({}), "");
  // What the agent forwards to its node controller reads back as the same rules.
  auto again = node::parseFirewallRules(node::firewallRulesJson(*rules));
  ASSERT_TRUE(again);
  EXPECT_EQ(node::firewallRuleLines(*again), node::firewallRuleLines(*rules));
}

TEST(FirewallRules, TheHelperHoldsOnlyWhatTheRulesNeed) {
  json::object body = node::firewallHelperBody("agent-image@sha256:abc");
  EXPECT_EQ(body.at("Image"), "agent-image@sha256:abc");
  EXPECT_EQ(body.at("Labels"), json::parse(R"({"quorvelin.role":"firewall"})"));
  // The whole HostConfig is compared, so an extra capability or mount fails here. NET_ADMIN is the
  // one capability added back, and host networking makes the rules act on the node's own network.
  EXPECT_EQ(body.at("HostConfig"), json::parse(R"({"NetworkMode":"host","CapDrop":["ALL"],
      "CapAdd":["NET_ADMIN"],"ReadonlyRootfs":true,"Tmpfs":{"/run":"rw,noexec,nosuid,size=1m"},
      "SecurityOpt":["no-new-privileges"]})"));
}

TEST(FirewallRules, TheBrokerTakesOnlyPortsOfItsRange) {
  Settings settings;  // 30000-30999
  EXPECT_EQ(firewallRules(json::parse(R"({"rules":[{"public":30999,"proto":"udp","allow":["1.2.3.4"]}]})"),
                          settings)
                .size(),
            1u);
  struct Case {
    std::string body, field;
  } refused[] = {
      {R"({"rules":[{"public":29999,"proto":"tcp","allow":["1.2.3.4"]}]})", "rules.0.public"},
      {R"({"rules":[{"public":22,"proto":"tcp","allow":["1.2.3.4"]}]})", "rules.0.public"},
      {R"({"rules":[{"public":30001,"proto":"tcp","allow":["::/0"]}]})", "rules.0.allow.0"},
      {R"({"rules":[],"flush":true})", "flush"},
      {R"({})", "rules"},
  };
  for (const auto& c : refused) {
    try {
      firewallRules(json::parse(c.body), settings);
      // Reached only when nothing was thrown; without it a body accepted by mistake would pass
      // unnoticed.
      ADD_FAILURE() << c.body;
    } catch (const Refused& r) {
      EXPECT_EQ(r.field, c.field) << c.body;
    }
  }
}

}  // namespace
}  // namespace qv::broker
