// The database of a fresh installation in a test's directory: the schema batch, then a connection.
#pragma once

#include "store/database.hpp"

#include <filesystem>

namespace qv::testing {

inline db::Connection openWithSchema(const std::filesystem::path& dir) {
  store::runSchema(dir);
  return store::openDatabase(dir);
}

}  // namespace qv::testing
