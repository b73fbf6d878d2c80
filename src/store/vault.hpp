// Project specifications are stored sealed with XChaCha20-Poly1305 under vault.key, which is
// read from its file at every call and never kept in memory.
#pragma once

#include "qv/sqlite.hpp"

#include <boost/json.hpp>

#include <filesystem>
#include <span>

namespace qv::store {

// nonce (24) | ciphertext | tag (16)
db::Blob seal(const std::filesystem::path& dataDir, const boost::json::value& value);
boost::json::value open(const std::filesystem::path& dataDir, std::span<const std::uint8_t> blob);

}  // namespace qv::store
