/*
 * Exercises the storage of project secrets, from the encrypted cache file to the lines a shell
 * reads and the key derivation function. The cache cases save through SecretCache, then inspect or
 * alter the raw file and read it back, so they depend on the file layout as well as the interface.
 * The rendering cases compare exact text and also let a real /bin/sh load the result. The
 * derivation is compared with published vectors.
 */
#include "projects/secret_cache.hpp"
#include "qv/crypto.hpp"
#include "qv/error.hpp"
#include "qv/process.hpp"
#include "support/error_of.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

namespace qv::agent {
namespace {

namespace fs = std::filesystem;
using qv::testing::errorOf;

const std::string kToken(64, 'c');

// Yields an empty string if the file cannot be opened; no error is raised.
std::string readBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The stream is a temporary, so it is flushed and closed at the end of the statement, and a read
// right after sees all the bytes.
void writeBytes(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

class SecretCacheTest : public ::testing::Test {
 protected:
  fs::path dir() const { return tmp_.path() / "state"; }
  qv::testing::TempDir tmp_;
  // Must come after tmp_, whose path its initializer uses.
  SecretCache cache_{tmp_.path() / "state", kToken};
  // The second value holds both kinds of quote, a line break and a dollar sign, so escaping errors
  // show up in the round trip.
  const SecretMap secrets_{{"DISCORD_TOKEN", "abc.def"}, {"PASSWORD", "it's \"quoted\"\n$HOME"}};
};

TEST_F(SecretCacheTest, RoundTripsThroughAPrivateEncryptedFile) {
  cache_.save("proj-1", secrets_);
  EXPECT_EQ(cache_.read("proj-1"), secrets_);
  EXPECT_TRUE(cache_.exists("proj-1"));

  struct stat info {};
  ASSERT_EQ(::stat(dir().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(cache_.fileOf("proj-1").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  std::string bytes = readBytes(dir() / "proj-1.secrets");
  std::string json = R"({"DISCORD_TOKEN":"abc.def","PASSWORD":"it's \"quoted\"\n$HOME"})";
  // The JSON text is 63 bytes, so the file must have 12 + 16 + 63 = 91. A change of layout,
  // padding or JSON spacing would alter this.
  EXPECT_EQ(bytes.size(), 12 + 16 + json.size()) << "nonce, tag, ciphertext";
  EXPECT_EQ(bytes.find("abc.def"), std::string::npos);
  EXPECT_EQ(bytes.find("DISCORD_TOKEN"), std::string::npos);

  cache_.save("proj-1", {});
  EXPECT_TRUE(cache_.read("proj-1").empty()) << "an empty map is a valid entry";
}

TEST_F(SecretCacheTest, ReplacesAtomicallyAndLeavesNoTemporaryFiles) {
  cache_.save("p", {{"A", "1"}});
  std::string first = readBytes(cache_.fileOf("p"));
  cache_.save("p", {{"A", "2"}});
  EXPECT_NE(readBytes(cache_.fileOf("p")), first) << "fresh nonce and new content";
  EXPECT_EQ(cache_.read("p"), (SecretMap{{"A", "2"}}));
  std::vector<std::string> names;
  // Lists the whole directory, so a temporary file left by either save would appear as an extra
  // name.
  for (const auto& entry : fs::directory_iterator(dir())) names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, (std::vector<std::string>{"p.secrets"}));
}

TEST_F(SecretCacheTest, DetectsTamperingRenamingAndAnotherKey) {
  cache_.save("proj", secrets_);
  std::string sealed = readBytes(cache_.fileOf("proj"));
  // Stepping by 7 hits each section of the file: offsets 0 and 7 lie in the nonce, 14 and 21 in
  // the tag, and 28 onwards in the ciphertext. The XOR changes one bit, so the byte always
  // differs.
  for (std::size_t i = 0; i < sealed.size(); i += 7) {
    std::string damaged = sealed;
    damaged[i] = char(damaged[i] ^ 0x20);
    writeBytes(cache_.fileOf("proj"), damaged);
    EXPECT_EQ(errorOf([&] { cache_.read("proj"); }), "Saved project secrets could not be decrypted") << i;
  }
  // 27 bytes is one short of nonce plus tag (12 + 16 = 28), so the file must be refused for its
  // length without reading past its end.
  writeBytes(cache_.fileOf("proj"), sealed.substr(0, 27));
  EXPECT_EQ(errorOf([&] { cache_.read("proj"); }), "Saved project secrets could not be decrypted");

  // The key name is authenticated: a file moved to another project's name does not open.
  writeBytes(cache_.fileOf("other"), sealed);
  EXPECT_EQ(errorOf([&] { cache_.read("other"); }), "Saved project secrets could not be decrypted");

  // The intact file goes back first, so that the credential is the one thing that differs for
  // otherAgent.
  writeBytes(cache_.fileOf("proj"), sealed);
  SecretCache otherAgent(dir(), std::string(64, 'd'));
  EXPECT_EQ(errorOf([&] { otherAgent.read("proj"); }), "Saved project secrets could not be decrypted");
  SecretCache sameAgent(dir(), kToken);
  EXPECT_EQ(sameAgent.read("proj"), secrets_) << "the key depends only on the credential";
}

TEST_F(SecretCacheTest, MissingFilesAndBadKeys) {
  EXPECT_EQ(errorOf([&] { cache_.read("nothing"); }), "Saved secrets of nothing are not available");
  EXPECT_FALSE(cache_.exists("nothing"));
  // Removing an absent entry is not an error, so callers need not check exists() first.
  EXPECT_EQ(errorOf([&] { cache_.remove("nothing"); }), "(no error)");
  cache_.save("gone", secrets_);
  cache_.remove("gone");
  EXPECT_FALSE(cache_.exists("gone"));
  for (const char* bad : {"", "../x", "a/b", "a.b", "a_b", "x y"}) {
    EXPECT_EQ(errorOf([&] { cache_.save(bad, secrets_); }), "Invalid project ID") << bad;
    EXPECT_EQ(errorOf([&] { cache_.read(bad); }), "Invalid project ID") << bad;
    EXPECT_EQ(errorOf([&] { cache_.remove(bad); }), "Invalid project ID") << bad;
  }
  // The cache directory is tmp/state, so saving under "../x" without the name check would have
  // created this file outside it.
  EXPECT_FALSE(fs::exists(tmp_.path() / "x.secrets"));
}

TEST(SecretFileTest, RendersShellSafeLines) {
  // A single quote cannot be escaped inside single quotes. The quoting is closed, an escaped quote
  // added and the quoting reopened, so it's becomes 'it'\''s'.
  EXPECT_EQ(renderSecretsFile({{"A", "plain"}, {"B", "it's"}}), "A='plain'\nB='it'\\''s'\n");
  EXPECT_EQ(renderSecretsFile({}), "");
  EXPECT_EQ(errorOf([] { renderSecretsFile({{"BAD NAME", "x"}}); }), "Invalid environment variable name.");
}

// What a POSIX shell makes of the file is what the workload sees.
TEST(SecretFileTest, AShellReadsBackEveryValueUnchanged) {
  qv::testing::TempDir tmp;
  const SecretMap secrets = {{"Q", "it's 'quoted' twice"},
                             {"CMD", "$(touch pwned) `touch pwned` ${HOME}"},
                             {"LINES", "first\nsecond\n"},
                             {"BACKSLASH", "a\\b\\'c"},
                             {"EMPTY", ""}};
  writeBytes(tmp.path() / ".env", renderSecretsFile(secrets));
  for (const auto& [name, value] : secrets) {
    // The directory is passed as $1, with "sh" filling $0, so its path needs no quoting in the
    // script. printf '%s' adds no line end, which lets the value of LINES be compared with its own
    // trailing one.
    std::string script = "cd \"$1\"; . ./.env; printf '%s' \"$" + name + "\"";
    auto result = process::run({.program = "/bin/sh", .args = {"-ec", script, "sh", tmp.path().string()}});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, value) << name;
  }
  // The script changes into this directory first, so a touch run from the CMD value would have
  // left its file here.
  EXPECT_FALSE(fs::exists(tmp.path() / "pwned"));
}

TEST(HkdfTest, MatchesTheRfc5869TestVectors) {
  auto hex = [](std::string_view h) {
    auto bytes = crypto::fromHex(h);
    return std::string(bytes->begin(), bytes->end());
  };
  struct Case {
    const char *salt, *info, *okm;
  };
  const Case cases[] = {
      {"000102030405060708090a0b0c", "f0f1f2f3f4f5f6f7f8f9",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      // no salt and no info: the salt is 32 zero bytes
      {"", "", "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    // 42 bytes exceed one 32-byte SHA-256 block, so the expansion needs a second round, of which
    // 10 bytes are used.
    std::string okm =
        detail::hkdfSha256(hex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"), hex(c.salt), hex(c.info), 42);
    EXPECT_EQ(crypto::toHex(okm), c.okm) << c.salt;
  }
}

}  // namespace
}  // namespace qv::agent
