/*
 * Encrypts JSON values into blobs and decrypts them again, checking what comes back and which
 * error text each kind of bad input gives. Every test gets a fresh directory, so the key file
 * vault.key made there on first use belongs to that test alone. Blobs come from seal or are put
 * together by hand from the crypto functions, and open judges both. The error texts tell apart a
 * bad key, a blob that is too short and a failed decryption.
 */
#include "store/vault.hpp"
#include "qv/crypto.hpp"
#include "qv/error.hpp"
#include "store/data_dir.hpp"
#include "support/error_of.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace qv::store {
namespace {

using qv::testing::errorOf;

namespace json = boost::json;

class VaultTest : public ::testing::Test {
 protected:
  const fs::path& dir() const { return tmp_.path(); }

  qv::testing::TempDir tmp_;
  const json::value spec_ = json::parse(R"({"env":{"PASSWORD":"hunter2"},"ports":[25565]})");
};

TEST_F(VaultTest, SealsWithFreshNoncesAndOpens) {
  db::Blob a = seal(dir(), spec_);
  db::Blob b = seal(dir(), spec_);
  EXPECT_TRUE(fs::exists(dir() / "vault.key")) << "created on first use";
  // The blob is 24 bytes of nonce, then as many bytes as the JSON text has, then a 16-byte tag.
  EXPECT_EQ(a.size(), 24 + json::serialize(spec_).size() + 16);
  EXPECT_NE(a, b);
  EXPECT_EQ(open(dir(), a), spec_);
  EXPECT_EQ(open(dir(), b), spec_);
  const std::string blobText(a.begin(), a.end());
  EXPECT_EQ(blobText.find("hunter2"), std::string::npos);
}

TEST_F(VaultTest, EverySingleByteChangeIsDetected) {
  db::Blob blob = seal(dir(), json::value("x"));
  for (std::size_t i = 0; i < blob.size(); ++i) {
    db::Blob damaged = blob;
    // One flipped bit at each position covers nonce, ciphertext and tag: "x" serialises to 3
    // characters with its quotes, so 24 + 3 + 16 = 43 positions are tried.
    damaged[i] ^= 0x01;
    EXPECT_EQ(errorOf([&] { open(dir(), damaged); }), "Could not decrypt project settings") << "byte " << i;
  }
  db::Blob truncated(blob.begin(), blob.end() - 1);
  EXPECT_EQ(errorOf([&] { open(dir(), truncated); }), "Could not decrypt project settings");
}

TEST_F(VaultTest, ShortAndEmptyBlobs) {
  // 39 is one byte less than nonce and tag together, so the length is refused with its own message
  // before any decryption.
  EXPECT_EQ(errorOf([&] { open(dir(), db::Blob(39, 0)); }), "Invalid encrypted project");
  EXPECT_EQ(errorOf([&] { open(dir(), db::Blob{}); }), "Invalid encrypted project");

  // 40 bytes with a valid tag: an empty plaintext, which is no JSON.
  auto key = crypto::fromHex(loadOrCreateKey(dir(), "vault.key"));
  ASSERT_TRUE(key);
  crypto::Bytes nonce = crypto::randomBytes(24);
  crypto::Bytes sealed = crypto::xchachaEncrypt(key.value_or(crypto::Bytes{}), nonce, "");
  db::Blob blob(nonce.begin(), nonce.end());
  blob.insert(blob.end(), sealed.begin(), sealed.end());
  ASSERT_EQ(blob.size(), 40u);
  std::string message = errorOf([&] { open(dir(), blob); });
  EXPECT_NE(message, "(no error)");
  EXPECT_NE(message, "Could not decrypt project settings");
  // The expected text is taken from the parser itself, so the test does not depend on Boost's
  // wording.
  boost::system::error_code ec;
  json::parse("", ec);
  EXPECT_EQ(message, ec.message());
}

TEST_F(VaultTest, ReplacedKeyLocksOldBlobsOnly) {
  db::Blob old = seal(dir(), spec_);
  // Without the file the next seal makes a new key, which also shows that no key is remembered
  // between calls.
  fs::remove(dir() / "vault.key");
  db::Blob fresh = seal(dir(), spec_);
  EXPECT_EQ(errorOf([&] { open(dir(), old); }), "Could not decrypt project settings");
  EXPECT_EQ(open(dir(), fresh), spec_);

  // An uppercase key file decodes to the same key.
  std::string key = loadOrCreateKey(dir(), "vault.key");
  for (char& ch : key) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  std::ofstream(dir() / "vault.key", std::ios::trunc) << key;
  EXPECT_EQ(open(dir(), fresh), spec_);
}

TEST_F(VaultTest, MalformedKeyStopsBothDirections) {
  // The 64 digits alone would be a usable key; the trailing newline is what makes the file
  // malformed.
  std::ofstream(dir() / "vault.key") << std::string(64, 'a') << "\n";
  const char* invalid = "Invalid service credential. Restore the data directory from backup.";
  EXPECT_EQ(errorOf([&] { seal(dir(), spec_); }), invalid);
  // Ten bytes are too short for a blob as well, so this message shows that the key is checked
  // first.
  EXPECT_EQ(errorOf([&] { open(dir(), db::Blob(10, 0)); }), invalid);
}

}  // namespace
}  // namespace qv::store
