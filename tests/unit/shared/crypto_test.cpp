/*
 * Checks hashing, encodings, random values, authenticated encryption and password hashes.
 * Deterministic functions are compared with fixed results, while random ones are checked for their
 * format, their length and the absence of repeats. Malformed or altered input is mostly expected
 * to give an empty result or false; a key of the wrong size is the case that throws. The library
 * is initialised once, before the first test.
 */
#include "qv/crypto.hpp"
#include "qv/error.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace qv::crypto {
namespace {

class CryptoTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { init(); }
};

TEST_F(CryptoTest, DigestsMatchPublishedVectors) {
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // RFC 4231 test case 2: a key shorter than the block and than 32 bytes.
  EXPECT_EQ(hmacSha256Hex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // RFC 4231 test case 6: a key longer than the block is hashed first.
  EXPECT_EQ(hmacSha256Hex(std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First"),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

TEST_F(CryptoTest, HexAndBase64) {
  const Bytes bytes = {0x00, 0x9f, 0xab, 0xff};
  EXPECT_EQ(toHex(bytes), "009fabff");
  EXPECT_EQ(toHex(std::string_view("\x01\xfe", 2)), "01fe");
  EXPECT_EQ(fromHex("009fabff"), bytes);
  EXPECT_EQ(fromHex("009FABFF"), bytes);
  EXPECT_EQ(fromHex(""), Bytes{});
  // Only "0" has an odd length. The others have an even one, so they are refused for a character:
  // g, a blank, z or x.
  for (const char* bad : {"0", "0g", "009fab f", "zz", "0x00"}) EXPECT_EQ(fromHex(bad), std::nullopt) << bad;
  EXPECT_EQ(base64(Bytes{}), "");
  EXPECT_EQ(base64(Bytes{'f'}), "Zg==");
  // These bytes produce + and /, the two characters that the URL form of base64 replaces, and one
  // = as padding.
  EXPECT_EQ(base64(Bytes{0xfb, 0xff}), "+/8=");
}

TEST_F(CryptoTest, RandomTokensAndUuids) {
  std::set<std::string> seen;
  // The fixed 4 is the UUID's version, and 8, 9, a or b are the digits whose top two bits are the
  // variant 10.
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  const std::regex token("[0-9a-f]{64}");
  for (int i = 0; i < 50; ++i) {
    std::string u = uuidV4();
    std::string t = randomToken();
    EXPECT_TRUE(std::regex_match(u, uuid)) << u;
    EXPECT_TRUE(std::regex_match(t, token)) << t;
    // One set can serve both kinds, since a UUID has 36 characters and a token 64.
    EXPECT_TRUE(seen.insert(u).second);
    EXPECT_TRUE(seen.insert(t).second);
  }
  EXPECT_EQ(randomBytes(24).size(), 24u);
  EXPECT_TRUE(randomBytes(0).empty());
}

TEST_F(CryptoTest, ConstantTimeEqual) {
  EXPECT_TRUE(constantTimeEqual("", ""));
  EXPECT_TRUE(constantTimeEqual("secret", "secret"));
  EXPECT_FALSE(constantTimeEqual("secret", "secreT"));
  // Different lengths are allowed as input and simply compare as unequal.
  EXPECT_FALSE(constantTimeEqual("secret", "secret "));
  EXPECT_FALSE(constantTimeEqual("secret", ""));
}

TEST_F(CryptoTest, XChaChaRoundTripAndTamper) {
  const Bytes key = randomBytes(32), nonce = randomBytes(24);
  Bytes sealed = xchachaEncrypt(key, nonce, "hello");
  // The ciphertext is as long as the text and is followed by a 16-byte tag. The nonce is not
  // included, so the caller has to keep it.
  ASSERT_EQ(sealed.size(), 5u + 16u);
  EXPECT_EQ(xchachaDecrypt(key, nonce, sealed), "hello");
  Bytes tampered = sealed;
  tampered[0] ^= 1;
  EXPECT_EQ(xchachaDecrypt(key, nonce, tampered), std::nullopt);
  EXPECT_EQ(xchachaDecrypt(randomBytes(32), nonce, sealed), std::nullopt);
  // 15 bytes cannot even hold the tag, and the answer is the same as for a failed check.
  EXPECT_EQ(xchachaDecrypt(key, nonce, std::span(sealed).first(15)), std::nullopt);
  EXPECT_THROW(xchachaEncrypt(randomBytes(16), nonce, "x"), Error);
}

TEST_F(CryptoTest, PasswordHashesArePhcArgon2id) {
  std::string phc = hashPassword("correct horse");
  // Unpadded base64 turns a 16-byte salt into 22 characters and a 32-byte hash into 43.
  const std::regex format(R"(\$argon2id\$v=19\$m=19456,t=2,p=1\$[A-Za-z0-9+/]{22}\$[A-Za-z0-9+/]{43})");
  EXPECT_TRUE(std::regex_match(phc, format)) << phc;
  EXPECT_NE(hashPassword("correct horse"), phc) << "each hash has its own salt";
  EXPECT_TRUE(verifyPassword(phc, "correct horse"));
  EXPECT_FALSE(verifyPassword(phc, "correct horsE"));
  EXPECT_FALSE(verifyPassword(phc, ""));
  // In turn: empty, not in the format at all, a hash cut short, an unknown algorithm name of the
  // same length, and a hash that is too long. Each counts as a wrong password and raises no
  // exception.
  for (std::string bad : {std::string(), std::string("plain"), phc.substr(0, phc.size() - 5),
                          std::string(phc).replace(1, 8, "argon2xx"), phc + std::string(200, 'A')}) {
    EXPECT_FALSE(verifyPassword(bad, "correct horse")) << bad;
  }
}

}  // namespace
}  // namespace qv::crypto
