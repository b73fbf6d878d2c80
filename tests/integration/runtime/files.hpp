// Small file helpers of the runtime tests.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace qv::test {

inline std::string readAll(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// An executable script (a stand-in for a program found by name).
inline void writeProgram(const std::filesystem::path& file, const std::string& text) {
  std::ofstream(file) << text;
  std::filesystem::permissions(file, std::filesystem::perms::owner_all);
}

}  // namespace qv::test
