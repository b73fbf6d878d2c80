// Where an installation lives and how its directory is claimed: the default location, the
// preparation that runs at every start, and the key files that give it identity and secrets.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace qv::store {

namespace fs = std::filesystem;

// QUORVELIN_LOCAL_DATA (absolute, else "The data directory must be absolute"), or the
// platform's default location.
fs::path resolveDefaultDataDir();

// Refuses a foreign non-empty directory, creates it, refuses a link, protects it and writes
// the marker. Repeating it on a prepared directory changes nothing.
void prepareDataDir(const fs::path& dir);

// The key's 64 hex characters, creating the file (create-only) with a fresh random key when it
// does not exist; "Invalid service credential. Restore the data directory from backup." when
// malformed.
std::string loadOrCreateKey(const fs::path& dir, std::string_view fileName);

// The key texts' validation rule: exactly 64 characters 0-9, a-f, A-F.
bool isValidKeyText(std::string_view text);

}  // namespace qv::store
