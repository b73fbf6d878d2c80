/*
 * Wraps libsodium's buffers, lengths and return codes in strings, byte vectors and optionals.
 * Malformed text and failed decryption come back as nullopt, while wrong key or nonce sizes in
 * encryption and failures of the library throw qv::Error. The random and password functions
 * initialise the library themselves; the others leave that to the caller. Text encoders allocate
 * room for the terminator that libsodium writes, then drop it.
 */
#include "qv/crypto.hpp"

#include "qv/error.hpp"

#include <sodium.h>

namespace qv::crypto {

namespace {

constexpr unsigned long long kOpsLimit = 2;
// libsodium takes this limit in bytes: 19456 * 1024 is 19922944. Both limits are recorded in each
// hash, so changing them leaves existing hashes verifiable.
constexpr std::size_t kMemLimit = 19456 * 1024;
constexpr std::size_t kKeyBytes = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;
constexpr std::size_t kNonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kTagBytes = crypto_aead_xchacha20poly1305_ietf_ABYTES;

const std::uint8_t* bytesOf(std::string_view s) {
  return reinterpret_cast<const std::uint8_t*>(s.data());
}

// A caller that forgot init() still gets a seeded generator.
void ensureInit() {
  // The static is initialised once even when threads race. If init() throws, it stays
  // uninitialised and the next call tries again.
  static const bool kReady = (init(), true);
  (void)kReady;
}

}  // namespace

void init() {
  // sodium_init() returns 1 when the library is already initialised, so repeated calls succeed.
  if (sodium_init() < 0) throw Error("Cannot initialise the cryptographic library");
}

Bytes randomBytes(std::size_t n) {
  ensureInit();
  Bytes out(n);
  if (n) randombytes_buf(out.data(), n);
  return out;
}

std::string randomToken() {
  Bytes bytes = randomBytes(32);
  std::string token = toHex(bytes);
  // Wipes the raw bytes; the returned hex text is the caller's to protect.
  sodium_memzero(bytes.data(), bytes.size());
  return token;
}

std::string uuidV4() {
  Bytes b = randomBytes(16);
  // Keeps the low four bits and sets the high ones: 0xab becomes 0x4b, so the third group starts
  // with 4.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  // Sets the top two bits to 10: 0xff becomes 0xbf, so the fourth group starts with 8, 9, a or b.
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  std::string hex = toHex(b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

std::string toHex(std::span<const std::uint8_t> bytes) {
  // Three bytes need 7 characters here, six digits and the terminator; pop_back leaves 6.
  std::string out(bytes.size() * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), bytes.data(), bytes.size());
  out.pop_back();
  return out;
}

std::string toHex(std::string_view bytes) {
  return toHex(std::span(bytesOf(bytes), bytes.size()));
}

std::optional<Bytes> fromHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  // Empty text is valid and gives no bytes, unlike malformed text.
  if (hex.empty()) return Bytes{};
  Bytes out(hex.size() / 2);
  std::size_t length = 0;
  const char* end = nullptr;
  // With no ignored characters set, decoding stops at the first non-hex one and may still return
  // 0. For "ab:d" it stops after one byte, and the end pointer reveals the unread rest.
  if (sodium_hex2bin(out.data(), out.size(), hex.data(), hex.size(), nullptr, &length, &end) != 0 ||
      end != hex.data() + hex.size() || length != out.size()) {
    sodium_memzero(out.data(), out.size());
    return std::nullopt;
  }
  return out;
}

std::string base64(std::span<const std::uint8_t> bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();
  return out;
}

std::string base64Url(std::string_view bytes) {
  constexpr int variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), bytesOf(bytes), bytes.size(), variant);
  out.pop_back();
  return out;
}

std::optional<std::string> fromBase64Url(std::string_view text) {
  // Four characters carry three bytes, and the extra 3 absorbs rounding: 43 characters get a
  // 35-byte buffer for 32 decoded bytes.
  std::string out(text.size() * 3 / 4 + 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  // Padding is refused too: an "=" is outside this variant, so the end pointer stops short of the
  // text's end.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                        nullptr, &length, &end, sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

std::string sha256Hex(std::string_view data) {
  std::uint8_t digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, bytesOf(data), data.size());
  return toHex(std::span<const std::uint8_t>(digest));
}

std::string hmacSha256(std::string_view key, std::string_view message) {
  // The init/update/final form takes a key of any length (the one-shot call wants 32 bytes).
  crypto_auth_hmacsha256_state state;
  std::string mac(crypto_auth_hmacsha256_BYTES, '\0');
  crypto_auth_hmacsha256_init(&state, bytesOf(key), key.size());
  crypto_auth_hmacsha256_update(&state, bytesOf(message), message.size());
  crypto_auth_hmacsha256_final(&state, reinterpret_cast<unsigned char*>(mac.data()));
  // The state is derived from the key, so it is wiped before returning.
  sodium_memzero(&state, sizeof state);
  return mac;
}

std::string hmacSha256Hex(std::string_view key, std::string_view message) {
  return toHex(hmacSha256(key, message));
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  // A length mismatch returns early, so timing can reveal the length but not where the contents
  // differ.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The caller supplies the nonce and must not repeat it under the same key; a repeat would break
// both secrecy and authentication. A 10-byte plaintext gives 26 bytes of output.
Bytes xchachaEncrypt(std::span<const std::uint8_t> key32, std::span<const std::uint8_t> nonce24,
                     std::string_view plaintext) {
  // libsodium receives bare pointers and reads fixed lengths, so a short span would be read past
  // its end.
  if (key32.size() != kKeyBytes || nonce24.size() != kNonceBytes) throw Error("Invalid encryption key");
  Bytes out(plaintext.size() + kTagBytes);
  unsigned long long length = 0;
  if (crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &length, bytesOf(plaintext), plaintext.size(),
                                                 nullptr, 0, nullptr, nonce24.data(), key32.data()) != 0) {
    throw Error("Encryption failed");
  }
  out.resize(length);
  return out;
}

std::optional<std::string> xchachaDecrypt(std::span<const std::uint8_t> key32,
                                          std::span<const std::uint8_t> nonce24,
                                          std::span<const std::uint8_t> ciphertextAndTag) {
  // The minimum length also keeps the subtraction below from wrapping: 15 bytes minus a 16-byte
  // tag would ask for a huge buffer.
  if (key32.size() != kKeyBytes || nonce24.size() != kNonceBytes || ciphertextAndTag.size() < kTagBytes) {
    return std::nullopt;
  }
  std::string out(ciphertextAndTag.size() - kTagBytes, '\0');
  unsigned long long length = 0;
  // A wrong key, a wrong nonce or altered data fails the tag check, and no plaintext is returned.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<std::uint8_t*>(out.data()), &length,
                                                 nullptr, ciphertextAndTag.data(), ciphertextAndTag.size(),
                                                 nullptr, 0, nonce24.data(), key32.data()) != 0) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

std::string hashPassword(std::string_view password) {
  ensureInit();
  char out[crypto_pwhash_STRBYTES];
  // A fresh salt is drawn for each call, so one password gives different strings. Check a password
  // with verifyPassword, not by comparing hashes.
  if (crypto_pwhash_str_alg(out, password.data(), password.size(), kOpsLimit, kMemLimit,
                            crypto_pwhash_ALG_ARGON2ID13) != 0) {
    throw Error("Password hashing failed");
  }
  return out;
}

bool verifyPassword(std::string_view phc, std::string_view password) {
  // libsodium reads the string up to its terminator; one that cannot fit is malformed anyway.
  if (phc.size() >= crypto_pwhash_STRBYTES || phc.find('\0') != std::string_view::npos) return false;
  ensureInit();
  // The zero fill supplies the terminator, since copy() writes none; the length check above leaves
  // at least one byte for it.
  char str[crypto_pwhash_STRBYTES] = {};
  phc.copy(str, phc.size());
  return crypto_pwhash_str_verify(str, password.data(), password.size()) == 0;
}

}  // namespace qv::crypto
