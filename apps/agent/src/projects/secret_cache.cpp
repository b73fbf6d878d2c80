/*
 * Keeps each secret map in its own encrypted file, named after the cache key. Saving turns the map
 * into JSON, seals it with AES-256-GCM and swaps the file in by rename; reading goes the opposite
 * way and throws at the first step that fails. The encryption key is derived from the agent token
 * in the constructor and held in memory, so a different token makes existing files unreadable. The
 * same code also renders a map as the text of a secrets file.
 */
#include "projects/secret_cache.hpp"

#include "qv/crypto.hpp"
#include "qv/error.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <boost/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <optional>

namespace qv::agent {

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// Salt and info both feed the key derivation, so changing either makes the files already saved
// undecryptable.
constexpr std::string_view kSalt = "quorvelin";       // 9 bytes
constexpr std::string_view kInfo = "secret-cache-1";  // 14 bytes
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;
constexpr std::uintmax_t kMaxFileBytes = 4 * 1024 * 1024;

struct CipherFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

// Plaintext that is wiped when it goes out of scope.
struct WipedString {
  std::string value;
  // Unlike a plain memset before destruction, OPENSSL_cleanse is not optimised away.
  ~WipedString() { OPENSSL_cleanse(value.data(), value.size()); }
};

const unsigned char* bytesOf(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// The result is nonce, tag and ciphertext in that order, so 100 bytes of plaintext give 12 + 16 +
// 100 = 128. The aad is the cache key: it is authenticated but not stored, so a file copied under
// another key fails to decrypt.
std::string encrypt(const std::array<std::uint8_t, 32>& key, std::string_view aad, std::string_view plain) {
  // GCM breaks down when a nonce repeats under one key, so each call draws a new one.
  crypto::Bytes nonce = crypto::randomBytes(kNonceBytes);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  std::string out(kNonceBytes + kTagBytes + plain.size(), '\0');
  auto* cipher = reinterpret_cast<unsigned char*>(out.data() + kNonceBytes + kTagBytes);
  int len = 0;
  // The update with a null output takes in the aad without producing ciphertext. The tag exists
  // once the final call is done, so it is fetched last and written into the gap left after the
  // nonce.
  bool ok =
      ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) == 1 &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytesOf(aad), int(aad.size())) == 1 &&
      EVP_EncryptUpdate(ctx.get(), cipher, &len, bytesOf(plain), int(plain.size())) == 1 &&
      EVP_EncryptFinal_ex(ctx.get(), cipher + len, &len) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, int(kTagBytes), out.data() + kNonceBytes) == 1;
  if (!ok) throw Error("Could not encrypt project secrets", 500);
  std::copy(nonce.begin(), nonce.end(), out.begin());
  return out;
}

// Returns nullopt for a short input, a wrong key, another aad or altered bytes, without telling
// them apart.
std::optional<std::string> decrypt(const std::array<std::uint8_t, 32>& key, std::string_view aad,
                                   std::string_view sealed) {
  // Keeps the substr calls below from throwing. Exactly 28 bytes is allowed and means an empty
  // plaintext.
  if (sealed.size() < kNonceBytes + kTagBytes) return std::nullopt;
  std::string_view cipher = sealed.substr(kNonceBytes + kTagBytes);
  std::string tag(sealed.substr(kNonceBytes, kTagBytes));
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  std::string plain(cipher.size(), '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  int len = 0;
  // Nothing in plain may be trusted until the final call has compared the tag, which has to be set
  // before it.
  bool ok = ctx &&
            EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), bytesOf(sealed)) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytesOf(aad), int(aad.size())) == 1 &&
            EVP_DecryptUpdate(ctx.get(), out, &len, bytesOf(cipher), int(cipher.size())) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, int(kTagBytes), tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), out + len, &len) == 1;
  if (!ok) {
    // The bytes may already be real plaintext although the tag did not match, so they are wiped
    // too.
    OPENSSL_cleanse(plain.data(), plain.size());
    return std::nullopt;
  }
  return plain;
}

void checkKey(std::string_view key) {
  checkProjectKey(key);
}

// write may take just part of the data, so the loop moves on by what was accepted. On failure this
// function closes fd and deletes the file itself; the caller must do neither.
void writeAll(int fd, std::string_view data, const fs::path& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved first because close and unlink can overwrite it.
      int err = errno;
      ::close(fd);
      ::unlink(path.c_str());
      throw Error::fromErrno(err);
    }
    data.remove_prefix(std::size_t(n));
  }
}

void ensureDir(const fs::path& dir) {
  // Creates the last path component alone, for the owner only; a directory that already exists is
  // fine.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) throw Error::fromErrno(errno);
}

// Written beside the target and renamed over it, so a reader sees the old or the new map.
void replaceFile(const fs::path& target, std::string_view data) {
  fs::path temp = target;
  // The temporary file stays in the target's directory, because rename is atomic only within one
  // file system. The random part keeps two writers apart.
  temp += "." + crypto::toHex(crypto::randomBytes(6)) + ".tmp";
  // O_EXCL refuses a file that already exists, and 0600 limits the new one to its owner from the
  // start.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw Error::fromErrno(errno);
  writeAll(fd, data, temp);
  // The data is flushed before the rename, so that after a power loss the target name does not
  // point at an incomplete file.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    throw Error::fromErrno(err);
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    throw Error::fromErrno(err);
  }
}

SecretMap mapOf(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec || !v.is_object()) throw Error("Saved project secrets are damaged", 500);
  SecretMap out;
  for (const auto& [name, value] : v.get_object()) {
    if (!value.is_string()) throw Error("Saved project secrets are damaged", 500);
    out.emplace(std::string(name), std::string(value.get_string()));
  }
  return out;
}

}  // namespace

namespace detail {

// RFC 5869 over HMAC-SHA256. Built on libsodium's HMAC rather than OpenSSL's KDF, whose first
// use loads OpenSSL's providers: the idle agent then never pays for them.
std::string hkdfSha256(std::string_view key, std::string_view salt, std::string_view info,
                       std::size_t length) {
  // The block counter is one byte, so at most 255 blocks of 32 bytes can be produced.
  if (length > 255 * 32) throw Error("Could not derive the secret cache key", 500);
  WipedString prk{crypto::hmacSha256(salt.empty() ? std::string(32, '\0') : std::string(salt), key)};
  std::string out;
  std::string block;
  // Each block hashes the previous block, info and the counter, starting from an empty block. A
  // length of 32 takes one round; 42 takes two, and the 64 bytes are cut to 42.
  for (unsigned char counter = 1; out.size() < length; ++counter) {
    WipedString input{block + std::string(info) + static_cast<char>(counter)};
    block = crypto::hmacSha256(prk.value, input.value);
    out += block;
  }
  OPENSSL_cleanse(block.data(), block.size());
  out.resize(length);
  return out;
}

}  // namespace detail

// The directory is not touched here; save creates it when needed.
SecretCache::SecretCache(std::filesystem::path dir, std::string_view agentToken) : dir_(std::move(dir)) {
  WipedString derived{detail::hkdfSha256(agentToken, kSalt, kInfo, key_.size())};
  std::copy(derived.value.begin(), derived.value.end(), key_.begin());
}

SecretCache::~SecretCache() {
  OPENSSL_cleanse(key_.data(), key_.size());
}

// save, read, exists and remove all get their path here, so a key is checked before it becomes
// part of a file name.
fs::path SecretCache::fileOf(std::string_view key) const {
  checkKey(key);
  return dir_ / (std::string(key) + ".secrets");
}

// Replaces the whole stored map, with no merging. An empty map still produces a file, so exists is
// true for it.
void SecretCache::save(std::string_view key, const SecretMap& secrets) {
  fs::path file = fileOf(key);
  json::object object;
  for (const auto& [name, value] : secrets) object[name] = value;
  WipedString plain{json::serialize(object)};
  std::string sealed = encrypt(key_, key, plain.value);
  ensureDir(dir_);
  replaceFile(file, sealed);
}

// A missing file is an error here, not an empty map; callers that can do without one ask exists
// first.
SecretMap SecretCache::read(std::string_view key) const {
  fs::path file = fileOf(key);
  std::error_code ec;
  auto size = fs::file_size(file, ec);
  if (ec) throw Error("Saved secrets of " + std::string(key) + " are not available", 500);
  // Checked before loading, so an oversized file is not read into memory.
  if (size > kMaxFileBytes) throw Error("Saved project secrets are damaged", 500);
  std::ifstream in(file, std::ios::binary);
  std::string sealed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof())
    throw Error("Saved secrets of " + std::string(key) + " are not available", 500);
  auto plain = decrypt(key_, key, sealed);
  if (!plain) throw Error("Saved project secrets could not be decrypted", 500);
  // Handed to a WipedString so that the plaintext is wiped even when mapOf throws.
  WipedString text{std::move(*plain)};
  return mapOf(text.value);
}

bool SecretCache::exists(std::string_view key) const {
  std::error_code ec;
  // An error while looking counts as not existing.
  return fs::exists(fileOf(key), ec);
}

void SecretCache::remove(std::string_view key) {
  fs::path file = fileOf(key);
  // A file that is already gone counts as removed, so an interrupted cleanup can be repeated.
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) throw Error::fromErrno(errno);
}

// Writes one single-quoted shell assignment per secret, in which the shell expands nothing. A
// quote in a value closes the string, adds an escaped quote and opens it again: it's becomes
// 'it'\''s'. Names are written unquoted, which is why they are checked first.
std::string renderSecretsFile(const SecretMap& secrets) {
  checkSecretNames(secrets);
  std::string out;
  for (const auto& [name, value] : secrets) {
    out += name + "='";
    for (char c : value) {
      if (c == '\'')
        out += "'\\''";
      else
        out += c;
    }
    out += "'\n";
  }
  return out;
}

}  // namespace qv::agent
