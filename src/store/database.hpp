// The local database: per-operation connections, the schema batch run at every controller
// start, and the settings table.
#pragma once

#include "qv/sqlite.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qv::store {

// A new connection to <dataDir>/local.sqlite3 with the program's connection settings.
db::Connection openDatabase(const std::filesystem::path& dataDir);

// Keeps one idle connection open for the controller's life, so that closing a per-operation
// connection is never the last close (which would checkpoint and delete the write-ahead log).
class DatabaseKeeper {
 public:
  explicit DatabaseKeeper(const std::filesystem::path& dataDir);

 private:
  db::Connection connection_;
};

void runSchema(const std::filesystem::path& dataDir);

std::optional<std::string> getSetting(const std::filesystem::path& dataDir, std::string_view key);
std::optional<std::string> getSetting(db::Connection& c, std::string_view key);
void setSetting(db::Connection& c, std::string_view key, std::string_view value);
void setStep(const std::filesystem::path& dataDir, std::string_view text);
bool ownerExists(const std::filesystem::path& dataDir);
bool ownerExists(db::Connection& c);

}  // namespace qv::store
