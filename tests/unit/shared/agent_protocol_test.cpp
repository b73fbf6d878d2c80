/*
 * Checks the proof, the derived key and the signed stream tokens that are all computed from one
 * shared credential. Fixed expected strings pin the exact output, while a table of good and bad
 * tokens pins what verification accepts. Tokens come from mintStreamToken, or from signRaw when a
 * test needs contents that the minting function would not produce. Verification gets the current
 * time as an argument, so no result depends on the clock.
 */
#include "qv/agent_protocol.hpp"
#include "qv/crypto.hpp"

#include <gtest/gtest.h>

namespace {

using namespace qv::agent_protocol;

const std::string kCredential(64, 'a');
const std::string kNonce = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

class AgentProtocolTest : public testing::Test {
 protected:
  // Runs once before the first test of the suite, not before each one.
  static void SetUpTestSuite() { qv::crypto::init(); }
};

// Reference values computed independently (Python hmac/hashlib/base64).
TEST_F(AgentProtocolTest, ProofKeyAndTokenMatchReferenceValues) {
  EXPECT_EQ(identityProof(kCredential, kNonce),
            "b1f97b8abecf8a752ba7693823dbe3cbdaee1b8384eff47259ee0deb0c10457f");
  EXPECT_EQ(bridgeKey(kCredential), "66f2b380f2b830aa7bfc4f921d79aff52a07e231a8dd924f95b3d13493d95229");
  // The token is compared as text, so a different field order or spacing in its JSON fails here
  // even if the token would still verify.
  EXPECT_EQ(mintStreamToken(kCredential, {"logs", "p1", "u1", {}}),
            "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzY29wZSI6ImxvZ3MiLCJwcm9qZWN0IjoicDEiLCJzdWIiOiJ1MSJ9."
            "uUvbrYqzx2-R6sdMy6ZmOWDe4YxtWVjHmRzJzbsi0rg");
}

TEST_F(AgentProtocolTest, LowerHex64) {
  EXPECT_TRUE(isLowerHex64(kNonce));
  // Each refusal breaks one rule: upper case, 63 characters, 65 characters, and a last character
  // that is no hex digit.
  EXPECT_FALSE(isLowerHex64(std::string(64, 'A')));
  EXPECT_FALSE(isLowerHex64(kNonce.substr(1)));
  EXPECT_FALSE(isLowerHex64(kNonce + "0"));
  EXPECT_FALSE(isLowerHex64(std::string(63, 'a') + "g"));
}

// Encodes header and payload exactly as given, valid or not, and signs the two encoded parts
// together with the dot between them. With the default key, a refusal of such a token is meant to
// come from its contents and not from its signature.
std::string signRaw(std::string_view header, std::string_view payload, std::string_view key = kCredential) {
  std::string input = qv::crypto::base64Url(header) + "." + qv::crypto::base64Url(payload);
  return input + "." + qv::crypto::base64Url(qv::crypto::hmacSha256(key, input));
}

TEST_F(AgentProtocolTest, StreamTokenVerification) {
  constexpr std::int64_t now = 1'800'000'000;
  const std::string hs = R"({"alg":"HS256","typ":"JWT"})";
  const std::string good = mintStreamToken(kCredential, {"terminal", "p1", "u1", now + 60});
  std::string tampered = good;
  // find gives the dot after the header, so this changes the third character of the payload. The
  // length and the dots stay as they were, which leaves the signature as the thing that no longer
  // fits.
  tampered[tampered.find('.') + 3] ^= 1;
  // The scope column is what the caller asks for, and it has to equal the one in the token. The
  // expiry is exclusive: now + 60 is accepted, while now and now - 1 are both refused. A token
  // without an expiry is accepted at this time too.
  const struct {
    const char* name;
    std::string token;
    const char* scope;
    bool valid;
  } cases[] = {
      {"valid with expiry", good, "terminal", true},
      {"valid without expiry", mintStreamToken(kCredential, {"stats", "p1", "u1", {}}), "stats", true},
      {"empty project is a string", mintStreamToken(kCredential, {"logs", "", "u1", {}}), "logs", true},
      {"other scope", good, "logs", false},
      {"expired", mintStreamToken(kCredential, {"terminal", "p1", "u1", now - 1}), "terminal", false},
      {"expires now", mintStreamToken(kCredential, {"terminal", "p1", "u1", now}), "terminal", false},
      {"other key", mintStreamToken(std::string(64, 'b'), {"terminal", "p1", "u1", {}}), "terminal", false},
      {"empty subject", mintStreamToken(kCredential, {"terminal", "p1", "", {}}), "terminal", false},
      {"tampered payload", tampered, "terminal", false},
      {"project not a string", signRaw(hs, R"({"scope":"logs","project":7,"sub":"u"})"), "logs", false},
      {"sub missing", signRaw(hs, R"({"scope":"logs","project":"p"})"), "logs", false},
      {"exp not a number", signRaw(hs, R"({"scope":"logs","project":"p","sub":"u","exp":"x"})"), "logs",
       false},
      {"alg none", signRaw(R"({"alg":"none"})", R"({"scope":"logs","project":"p","sub":"u"})"), "logs",
       false},
      {"payload not JSON", signRaw(hs, "nope"), "logs", false},
      {"no signature", good.substr(0, good.rfind('.')), "terminal", false},
      {"empty", "", "terminal", false},
      {"dots only", "..", "terminal", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto claims = verifyStreamToken(kCredential, c.token, c.scope, now);
    EXPECT_EQ(claims.has_value(), c.valid);
  }
  // The table looks only at acceptance, so the contents of the claims are checked here on one good
  // token.
  auto claims = verifyStreamToken(kCredential, good, "terminal", now);
  ASSERT_TRUE(claims);
  EXPECT_EQ(claims->project, "p1");
  EXPECT_EQ(claims->sub, "u1");
}

}  // namespace
