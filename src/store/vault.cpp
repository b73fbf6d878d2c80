/*
 * Encrypts a JSON value into a blob and turns such a blob back into JSON. Sealing puts the nonce
 * in front of the encrypted bytes, and opening splits at the same offset, so both must agree on
 * its length.
 */
#include "store/vault.hpp"

#include "qv/crypto.hpp"
#include "qv/error.hpp"
#include "store/data_dir.hpp"

#include <sodium.h>

namespace qv::store {

namespace {

constexpr std::size_t kNonceBytes = 24;
constexpr std::size_t kTagBytes = 16;

// Secret bytes that are wiped when they go out of scope.
template <class Buffer>
class Wiped {
 public:
  explicit Wiped(Buffer value) : value_(std::move(value)) {}
  // This also rules out moving, so a Wiped can be returned only as a temporary, as vaultKey does.
  Wiped(const Wiped&) = delete;
  ~Wiped() { sodium_memzero(value_.data(), value_.size()); }
  Buffer& get() { return value_; }

 private:
  Buffer value_;
};

// The vault key, read from its file at every call so that it never stays in memory.
Wiped<crypto::Bytes> vaultKey(const std::filesystem::path& dataDir) {
  // A missing file yields a new random key, under which blobs sealed earlier no longer decrypt.
  Wiped<std::string> text(loadOrCreateKey(dataDir, "vault.key"));
  auto key = crypto::fromHex(text.get());
  if (!key || key->size() != 32)
    throw Error("Invalid service credential. Restore the data directory from backup.");
  return Wiped<crypto::Bytes>(std::move(*key));
}

}  // namespace

db::Blob seal(const std::filesystem::path& dataDir, const boost::json::value& value) {
  Wiped<crypto::Bytes> key = vaultKey(dataDir);
  // Fresh for each call: repeating a nonce under the same key would break the encryption.
  crypto::Bytes nonce = crypto::randomBytes(kNonceBytes);
  Wiped<std::string> json(boost::json::serialize(value));
  crypto::Bytes sealed;
  try {
    sealed = crypto::xchachaEncrypt(key.get(), nonce, json.get());
  } catch (const Error&) {
    throw Error("Could not encrypt settings");
  }
  db::Blob blob(nonce.begin(), nonce.end());
  blob.insert(blob.end(), sealed.begin(), sealed.end());
  return blob;
}

boost::json::value open(const std::filesystem::path& dataDir, std::span<const std::uint8_t> blob) {
  Wiped<crypto::Bytes> key = vaultKey(dataDir);
  // An empty plaintext already takes 24 + 16 = 40 bytes. The check must precede first(), which is
  // undefined on a shorter span.
  if (blob.size() < kNonceBytes + kTagBytes) throw Error("Invalid encrypted project");
  auto plain = crypto::xchachaDecrypt(key.get(), blob.first(kNonceBytes), blob.subspan(kNonceBytes));
  if (!plain) throw Error("Could not decrypt project settings");
  Wiped<std::string> text(std::move(*plain));
  boost::system::error_code ec;
  boost::json::value value = boost::json::parse(text.get(), ec);
  if (ec) throw Error(ec.message());
  return value;
}

}  // namespace qv::store
