// The relay's command line and the small rules under accounts: what is refused and what each
// option turns into.
#include "cli/options.hpp"
#include "accounts/accounts.hpp"
#include "qv/error.hpp"

#include <gtest/gtest.h>

namespace qv::relay {
namespace {

// An environment in which each variable is unset, so that results depend on the arguments alone
// and not on the machine that runs the tests.
const char* noEnv(const char*) {
  return nullptr;
}

// Appends --data-dir so that a case lists just what it is about. Even the empty case therefore
// reaches the parser with two arguments, and is refused for having no command.
Options parse(std::vector<std::string> args) {
  args.insert(args.end(), {"--data-dir", "/tmp/relay-options"});
  return parseOptions(args, noEnv);
}

// Gives the message of a refusal. An accepted command line gives "", in which none of the expected
// texts can be found, so its case fails.
std::string refusal(std::vector<std::string> args) {
  try {
    parse(std::move(args));
  } catch (const Error& e) {
    return e.message();
  }
  return "";
}

TEST(RelayOptions, ServeDefaultsAndOrigins) {
  auto o = parse({"serve"});
  EXPECT_EQ(o.mode, Options::Mode::serve);
  EXPECT_EQ(originOf(o), "http://127.0.0.1:18760/");
  o = parse({"serve", "--listen", "0.0.0.0:443", "--tls-cert", "c.pem", "--tls-key", "k.pem", "--public-host",
             "relay.example.com", "--ports", "50000-50100"});
  EXPECT_EQ(originOf(o), "https://relay.example.com/");
  EXPECT_EQ(o.firstPort, 50000);
  EXPECT_EQ(o.lastPort, 50100);
  // The brackets separate an IPv6 address from its port and are dropped from listenHost. A given
  // --origin is used instead of one built from the listen address.
  o = parse({"serve", "--listen", "[::1]:8443", "--origin", "https://relay.example.com/"});
  EXPECT_EQ(o.listenHost, "::1");
  EXPECT_EQ(originOf(o), "https://relay.example.com/");
  o = parse({"account", "pair", "alice", "ABCD-EFGH"});
  EXPECT_EQ(o.mode, Options::Mode::accountPair);
  EXPECT_EQ(o.code, "ABCD-EFGH");
  // Calls parseOptions directly: help is granted without a --data-dir and takes the place of the
  // serve mode.
  EXPECT_EQ(parseOptions({"serve", "--help"}, noEnv).mode, Options::Mode::help);
}

TEST(RelayOptions, Refusals) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"serve", "--listen", "0.0.0.0:80"}, "loopback address only"},
      {{"serve", "--listen", "relay:80"}, "needs an IP address"},
      {{"serve", "--listen", "127.0.0.1:0"}, "port number"},
      {{"serve", "--ports", "9-3"}, "must not be above"},
      {{"serve", "--ports", "9"}, "FIRST-LAST"},
      {{"serve", "--tls-cert", "c.pem"}, "go together"},
      {{"serve", "--listen", "0.0.0.0:443", "--tls-cert", "c", "--tls-key", "k"}, "--public-host"},
      {{"serve", "--origin", "https://relay.example.com/x"}, "--origin must be"},
      {{"serve", "--origin", "https://user@relay.example.com/"}, "--origin must be"},
      {{"serve", "--public-bind", "any"}, "--public-bind"},
      {{"serve", "--bogus"}, "Unknown option"},
      {{"account", "add"}, "Unknown command"},
      {{}, "Choose a command"},
  };
  // Each text is a fragment of the message, so the wording around it may change without breaking
  // the case.
  for (const auto& [args, text] : cases) {
    EXPECT_NE(refusal(args).find(text), std::string::npos) << args.size() << " " << refusal(args);
  }
}

TEST(RelayPairingCodes, MadeAndReadBack) {
  for (int i = 0; i < 50; ++i) {
    const auto code = makePairingCode();
    // Four symbols, a dash and four symbols; normalizing drops the dash and leaves eight.
    ASSERT_EQ(code.size(), 9u);
    EXPECT_EQ(code[4], '-');
    EXPECT_EQ(normalizePairingCode(code), code.substr(0, 4) + code.substr(5));
  }
  EXPECT_EQ(normalizePairingCode("abcd efgh"), "ABCDEFGH");
  EXPECT_EQ(normalizePairingCode("0Oil-1LIO"), "00111110");
  EXPECT_FALSE(normalizePairingCode("ABCD-EFG"));
  EXPECT_FALSE(normalizePairingCode("ABCD-EFGHJ"));
  EXPECT_FALSE(normalizePairingCode("ABCD-EFGU"));  // U is not a symbol
  EXPECT_FALSE(normalizePairingCode("ABCD\"EFGH"));
}

// Times are passed in, so the test needs no waiting. At 59 s the three attempts from t0 still
// count against the limit of three; at 61 s they have left the 60 s window. Key "b" has a count of
// its own.
TEST(RelayAttemptLog, AdmitsUpToTheLimitPerKeyWithinTheWindow) {
  AttemptLog log(3, std::chrono::seconds(60));
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(log.admit("a", t0));
  EXPECT_FALSE(log.admit("a", t0 + std::chrono::seconds(59)));
  EXPECT_TRUE(log.admit("b", t0));
  EXPECT_TRUE(log.admit("a", t0 + std::chrono::seconds(61)));
}

TEST(RelayAccountNames, FollowTheDashboardsRule) {
  EXPECT_TRUE(validAccountName("al"));
  EXPECT_TRUE(validAccountName("a.b-c_d9"));
  EXPECT_FALSE(validAccountName("a"));
  EXPECT_FALSE(validAccountName(std::string(49, 'a')));
  EXPECT_FALSE(validAccountName("al ice"));
  EXPECT_FALSE(validAccountName("älice"));
}

}  // namespace
}  // namespace qv::relay
