// Cryptographic helpers over libsodium: secure random, hex, SHA-256, HMAC-SHA256,
// constant-time comparison, UUID v4, XChaCha20-Poly1305 and Argon2id PHC strings.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv::crypto {

using Bytes = std::vector<std::uint8_t>;

void init();  // once per process, before any other call

Bytes randomBytes(std::size_t n);
std::string randomToken();  // 32 random bytes as 64 lower-case hex characters
std::string uuidV4();       // lower-case hyphenated

std::string toHex(std::span<const std::uint8_t> bytes);
std::string toHex(std::string_view bytes);
std::optional<Bytes> fromHex(std::string_view hex);               // either case; nullopt when malformed
std::string base64(std::span<const std::uint8_t> bytes);          // standard alphabet, padded
std::string base64Url(std::string_view bytes);                    // URL alphabet, unpadded
std::optional<std::string> fromBase64Url(std::string_view text);  // nullopt when malformed

std::string sha256Hex(std::string_view data);
std::string hmacSha256(std::string_view key, std::string_view message);  // the 32 raw bytes
std::string hmacSha256Hex(std::string_view key, std::string_view message);
bool constantTimeEqual(std::string_view a, std::string_view b);  // false on length mismatch

// XChaCha20-Poly1305 without associated data; output is ciphertext followed by the 16-byte tag.
Bytes xchachaEncrypt(std::span<const std::uint8_t> key32, std::span<const std::uint8_t> nonce24,
                     std::string_view plaintext);
std::optional<std::string> xchachaDecrypt(std::span<const std::uint8_t> key32,
                                          std::span<const std::uint8_t> nonce24,
                                          std::span<const std::uint8_t> ciphertextAndTag);

// Argon2id, v=19, m=19456 KiB, t=2, p=1, 16-byte salt, 32-byte output, as a PHC string.
// Throws qv::Error("Password hashing failed") when libsodium cannot hash.
std::string hashPassword(std::string_view password);
// Recomputes with the parameters the PHC string names; false on mismatch or a malformed string.
bool verifyPassword(std::string_view phc, std::string_view password);

}  // namespace qv::crypto
