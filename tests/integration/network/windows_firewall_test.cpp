// The Windows firewall texts: rule names, scripts, the encoded command and failure messages.
#include "network/firewall.hpp"

#include <gtest/gtest.h>

namespace qv::network {
namespace {

namespace ip = boost::asio::ip;
constexpr const char* kId = "0f8e7d6c-5b4a-4392-8170-6f5e4d3c2b1a";

// The name is placed between single quotes in a PowerShell script, so accepting nothing but a UUID
// is what keeps other text out of it.
TEST(FirewallRuleName, OnlyAUuidNamesARule) {
  EXPECT_EQ(firewallRuleName(kId), std::string("QuorvelinLocal-") + kId);
  // Upper case is folded to lower case, so both spellings of an id lead to the same rule.
  EXPECT_EQ(firewallRuleName("0F8E7D6C-5B4A-4392-8170-6F5E4D3C2B1A"), std::string("QuorvelinLocal-") + kId);
  // The near misses are one digit short, one space too long, 36 characters with a dash in the
  // wrong place, and one ending in "g", which is not a hexadecimal digit.
  for (const char* bad :
       {"", "x", "0f8e7d6c-5b4a-4392-8170-6f5e4d3c2b1", "0f8e7d6c-5b4a-4392-8170-6f5e4d3c2b1a ",
        "0f8e7d6c5b4a-4392-8170-6f5e4d3c2b1a-", "0f8e7d6c-5b4a-4392-8170-6f5e4d3c2b1g",
        "x'; Remove-NetFirewallRule -All; '0123456789"})
    EXPECT_FALSE(firewallRuleName(bad)) << bad;
  // Without a valid rule name there is no script at all, rather than one with the id left out.
  const FirewallChange injected{
      .publicationId = "1' -or '1", .localAddress = ip::make_address("10.0.0.1"), .localPort = 80};
  EXPECT_FALSE(windowsFirewallScript(injected));
}

TEST(WindowsFirewallScript, AddAndRemoveTexts) {
  const FirewallChange add{
      .publicationId = kId, .localAddress = ip::make_address("192.168.1.20"), .localPort = 25565};
  // The script looks for the name before creating the rule, so a repeated add does not make a
  // second one.
  EXPECT_EQ(
      *windowsFirewallScript(add),
      "$ErrorActionPreference='Stop';if (-not(Get-NetFirewallRule -Name "
      "'QuorvelinLocal-0f8e7d6c-5b4a-4392-8170-6f5e4d3c2b1a' -ErrorAction SilentlyContinue)) "
      "{New-NetFirewallRule -Name 'QuorvelinLocal-0f8e7d6c-5b4a-4392-8170-6f5e4d3c2b1a' -DisplayName "
      "'QuorvelinLocal-0f8e7d6c-5b4a-4392-8170-6f5e4d3c2b1a' -Direction Inbound -Action Allow -Protocol tcp "
      "-LocalAddress '192.168.1.20' -LocalPort 25565 -ErrorAction Stop}");
  const FirewallChange udp6{.publicationId = kId,
                            .localAddress = ip::make_address("2001:DB8:0::7"),
                            .localPort = 19132,
                            .udp = true};
  // The address is printed from its parsed form: "2001:DB8:0::7" becomes "2001:db8::7". The space
  // after 19132 makes sure the port ends there.
  EXPECT_NE(windowsFirewallScript(udp6)->find("-Protocol udp -LocalAddress '2001:db8::7' -LocalPort 19132 "),
            std::string::npos);
  const FirewallChange remove{.publicationId = kId,
                              .localAddress = ip::make_address("192.168.1.20"),
                              .localPort = 25565,
                              .add = false};
  // Removal goes by name alone, so address and port do not appear, and an absent rule makes the
  // script do nothing.
  EXPECT_EQ(*windowsFirewallScript(remove),
            "$ErrorActionPreference='Stop';if(Get-NetFirewallRule -Name "
            "'QuorvelinLocal-0f8e7d6c-5b4a-4392-8170-6f5e4d3c2b1a' -ErrorAction SilentlyContinue)"
            "{Remove-NetFirewallRule -Name 'QuorvelinLocal-0f8e7d6c-5b4a-4392-8170-6f5e4d3c2b1a' "
            "-ErrorAction Stop}");
}

TEST(EncodedCommand, OuterArguments) {
  // The outer shell waits for the elevated one and exits with its code, which is how the result
  // gets back across the elevation prompt.
  EXPECT_EQ(
      elevatedPowerShellArguments("QQA="),
      (std::vector<std::string>{"-NoProfile", "-Command",
                                "$p=Start-Process powershell.exe -Verb RunAs -Wait -PassThru -ArgumentList "
                                "'-NoProfile -NonInteractive -EncodedCommand QQA=';exit $p.ExitCode"}));
}

TEST(FailureMessage, TrimmedReplacedAndCut) {
  EXPECT_EQ(failureMessage("  \r\nThe operation was canceled by the user.\r\n"),
            "The operation was canceled by the user.");
  // A byte that is not valid UTF-8 becomes U+FFFD, three bytes long. A sequence broken off after
  // two bytes, as in the next check, yields one replacement for each byte.
  EXPECT_EQ(failureMessage("bad \xff byte"), "bad \xef\xbf\xbd byte");
  EXPECT_EQ(failureMessage("cut \xe2\x82"), "cut \xef\xbf\xbd\xef\xbf\xbd");
  const std::string longText(700, 'e');
  EXPECT_EQ(failureMessage(longText), std::string(600, 'e'));
  // 700 characters of two bytes each make 1400 bytes; a cut by bytes could keep only 300 of them.
  std::string wide;
  for (int i = 0; i < 700; ++i) wide += "\xc3\xa9";
  EXPECT_EQ(failureMessage(wide).size(), 1200u);  // 600 characters, not 600 bytes
}

TEST(FirewallRequest, RoundTripsAndRefusesAnythingElse) {
  const FirewallChange c{.publicationId = kId,
                         .localAddress = ip::make_address("::1"),
                         .localPort = 443,
                         .udp = true,
                         .add = false};
  const auto text = encodeFirewallRequest(c);
  // Five lines in a fixed order, each ended by a newline: id, address, port, protocol and action.
  EXPECT_EQ(text, std::string(kId) + "\n::1\n443\nudp\nremove\n");
  const auto back = parseFirewallRequest(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->localAddress, c.localAddress);
  EXPECT_TRUE(back->udp);
  EXPECT_FALSE(back->add);
  // Apart from the empty text, each request breaks one rule: port 0, an unknown protocol, an id
  // that is no UUID, a host name in place of an address, and a sixth line.
  for (const std::string& bad : std::vector<std::string>{
           "", std::string(kId) + "\n::1\n0\ntcp\nadd\n", std::string(kId) + "\n::1\n443\nsctp\nadd\n",
           std::string("not-a-uuid\n::1\n443\ntcp\nadd\n"), std::string(kId) + "\nhost\n443\ntcp\nadd\n",
           std::string(kId) + "\n::1\n443\ntcp\nadd\nextra\n"})
    EXPECT_FALSE(parseFirewallRequest(bad)) << bad;
}

}  // namespace
}  // namespace qv::network
