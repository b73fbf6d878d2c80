// The last secret map of each project, kept encrypted in the agent's state directory so the
// values can be delivered again after a container or engine restart without the program
// resending them. Also renders the in-container secret file that a shell sources.
#pragma once

#include "model/spec.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace qv::agent {

class SecretCache {
 public:
  // The cipher key is derived from the agent credential; the directory is created (0700)
  // on first write.
  SecretCache(std::filesystem::path dir, std::string_view agentToken);
  ~SecretCache();
  SecretCache(const SecretCache&) = delete;
  SecretCache& operator=(const SecretCache&) = delete;

  // Keys are project identifiers or "<id>-previous", "<id>-previous-layout"; anything else is
  // refused with "Invalid project ID". Writes replace the file atomically.
  void save(std::string_view key, const SecretMap& secrets);
  // Fails when the file is missing, damaged or was written for another key.
  SecretMap read(std::string_view key) const;
  bool exists(std::string_view key) const;
  // A missing file is no error.
  void remove(std::string_view key);

  std::filesystem::path fileOf(std::string_view key) const;

 private:
  std::filesystem::path dir_;
  std::array<std::uint8_t, 32> key_{};
};

// `NAME='value'` lines, each ending with a line feed, with every ' written as '\''.
// Throws "Invalid environment variable name." for a name a shell would not read as one.
std::string renderSecretsFile(const SecretMap& secrets);

namespace detail {
// HKDF-SHA256 (RFC 5869) through OpenSSL.
std::string hkdfSha256(std::string_view key, std::string_view salt, std::string_view info,
                       std::size_t length);
}  // namespace detail

}  // namespace qv::agent
