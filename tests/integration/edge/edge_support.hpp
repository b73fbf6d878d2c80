// What the edge tests share: running a coroutine to its end, the runtime archive this build
// carries, and stand-in edge servers.
#pragma once

#include "edge/caddy_edge.hpp"
#include "qv/async.hpp"
#include "qv/error.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace qv::edge::test {

namespace fs = std::filesystem;

inline std::string readAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void writeFile(const fs::path& file, const std::string& text) {
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

// An executable script.
inline void writeProgram(const fs::path& file, const std::string& text) {
  writeFile(file, text);
  fs::permissions(file, fs::perms::owner_all);
}

// The runtime archive the build carries (scripts/caddy-runtime).
inline std::string carriedArchive() {
  return readAll(QV_CADDY_ARCHIVE_FILE);
}

}  // namespace qv::edge::test
