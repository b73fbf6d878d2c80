#include "store/database.hpp"

#include "qv/error.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <string>
#include <thread>

namespace qv::store {

namespace {

// Run at every controller start; the statements are part of the stored format, so they stay
// exactly as they are (new columns and tables come as additional statements).
constexpr std::string_view kJournal = "PRAGMA journal_mode=WAL;";
constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS users(id TEXT PRIMARY KEY,name TEXT UNIQUE COLLATE NOCASE NOT NULL,"
    "hash TEXT NOT NULL,role TEXT NOT NULL CHECK(role IN ('owner','member')));"
    "CREATE UNIQUE INDEX IF NOT EXISTS one_owner ON users(role) WHERE role='owner';"
    "CREATE TABLE IF NOT EXISTS sessions(hash TEXT PRIMARY KEY,user TEXT NOT NULL REFERENCES users ON "
    "DELETE CASCADE,expires INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS invites(hash TEXT PRIMARY KEY,expires INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS settings(key TEXT PRIMARY KEY,value TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS projects(id TEXT PRIMARY KEY,user TEXT NOT NULL REFERENCES users,name TEXT "
    "NOT NULL,preset TEXT NOT NULL,spec BLOB NOT NULL,root TEXT NOT NULL,memory INTEGER NOT NULL,storage "
    "INTEGER NOT NULL,status TEXT NOT NULL,error TEXT NOT NULL DEFAULT '');"
    "CREATE TABLE IF NOT EXISTS ports(port INTEGER PRIMARY KEY,project TEXT NOT NULL REFERENCES projects ON "
    "DELETE CASCADE,internal INTEGER NOT NULL,proto TEXT NOT NULL,http INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS backups(id TEXT PRIMARY KEY,project TEXT NOT NULL REFERENCES projects ON "
    "DELETE CASCADE,created INTEGER NOT NULL,size INTEGER);"
    "CREATE TABLE IF NOT EXISTS proxy_rules(slot INTEGER PRIMARY KEY,project TEXT REFERENCES projects ON "
    "DELETE CASCADE,target INTEGER NOT NULL,protocol TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS publications(id TEXT PRIMARY KEY,spec TEXT NOT NULL);"
    "DELETE FROM sessions WHERE expires<=unixepoch();"
    "DELETE FROM invites WHERE expires<=unixepoch();";

// The stored format's version in PRAGMA user_version. kSchema is version 1; each later format
// adds one batch here that brings a database of the version before it forward. Builds before
// the version was recorded left 0 with version 1's tables, which kSchema completes.
constexpr std::array<std::string_view, 0> kMigrations{};
constexpr std::int64_t kVersion = 1 + static_cast<std::int64_t>(kMigrations.size());

void migrate(db::Connection& c) {
  const std::int64_t stored = c.scalar("PRAGMA user_version").value_or(0);
  if (stored > kVersion) {
    throw Error(
        "The database in this data directory was written by a newer version of Quorvelin "
        "(format " +
        std::to_string(stored) + "; this version reads up to format " + std::to_string(kVersion) +
        "). Install that version or newer to use it.");
  }
  c.exec(kSchema);
  for (std::string_view step :
       std::span(kMigrations).subspan(static_cast<std::size_t>(std::max<std::int64_t>(stored, 1) - 1)))
    c.exec(step);
  if (stored != kVersion) c.exec("PRAGMA user_version=" + std::to_string(kVersion));
}

}  // namespace

db::Connection openDatabase(const std::filesystem::path& dataDir) {
  return db::Connection::open(dataDir / "local.sqlite3");
}

DatabaseKeeper::DatabaseKeeper(const std::filesystem::path& dataDir) : connection_(openDatabase(dataDir)) {
  // Only a connection that has read takes part in the write-ahead log's bookkeeping.
  connection_.exec("SELECT count(*) FROM sqlite_schema");
}

namespace {
// Database work is short but spends much of its time in file system calls: on two cores, four
// threads served a fifth more session-checked requests than two, and eight fewer than four. A
// writer waiting out the busy time-out holds only one of them.
std::size_t databaseThreads() {
  return std::max(4U, 2 * std::thread::hardware_concurrency());
}
}  // namespace

Database::Database(std::filesystem::path dataDir)
    : dir_(std::move(dataDir)), keeper_(dir_), pool_(databaseThreads()) {}

HeldConnection::~HeldConnection() {
  if (!connection_) return;
  try {
    asio::post(db_.pool_, [c = std::move(*connection_)] {});
  } catch (...) {
    // No memory for the task: the task's copy, unwinding, has closed the connection here.
  }
}

Database::~Database() {
  pool_.join();
}

void runSchema(const std::filesystem::path& dataDir) {
  db::Connection c = openDatabase(dataDir);
  c.exec(kJournal);  // cannot change inside a transaction
  // One commit for the whole batch: one flush to disk instead of one per statement. Immediate,
  // so that the version read is still the stored one when it is written.
  db::Transaction tx(c, db::Transaction::Mode::Immediate);
  migrate(c);
  tx.commit();
}

void skipCommitFlush(db::Connection& c) {
  c.exec("PRAGMA synchronous=NORMAL");
}

std::optional<std::string> getSetting(const std::filesystem::path& dataDir, std::string_view key) {
  db::Connection c = openDatabase(dataDir);
  return getSetting(c, key);
}

std::optional<std::string> getSetting(db::Connection& c, std::string_view key) {
  db::Statement s = c.query("SELECT value FROM settings WHERE key=?", key);
  if (!s.step()) return std::nullopt;
  return s.text(0);
}

void setSetting(db::Connection& c, std::string_view key, std::string_view value) {
  c.run("INSERT INTO settings VALUES(?,?) ON CONFLICT(key) DO UPDATE SET value=excluded.value", key, value);
}

void setStep(const std::filesystem::path& dataDir, std::string_view text) {
  db::Connection c = openDatabase(dataDir);
  setSetting(c, "step", text);
}

bool ownerExists(db::Connection& c) {
  return c.scalar("SELECT EXISTS(SELECT 1 FROM users WHERE role='owner')").value_or(0) != 0;
}

bool ownerExists(const std::filesystem::path& dataDir) {
  db::Connection c = openDatabase(dataDir);
  return ownerExists(c);
}

}  // namespace qv::store
