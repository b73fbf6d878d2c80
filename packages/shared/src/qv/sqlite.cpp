#include "qv/sqlite.hpp"

#include "qv/error.hpp"

#include <sqlite3.h>

#include <cstring>
#include <list>
#include <mutex>
#include <utility>

namespace qv::db {

namespace {

// Read-write, create, URI names, no internal mutex: each connection is used by one task.
constexpr int kOpenFlags = 0x8046;
constexpr int kBusyTimeoutMs = 4000;
constexpr std::size_t kCacheSize = 16;

static_assert(kOpenFlags ==
              (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX));

[[noreturn]] void failWith(sqlite3* db) {
  throw Error(db ? sqlite3_errmsg(db) : "out of memory");
}

// The default file system layer resolves every component of the path with lstat at each open.
// Our paths are absolute, and a database file that is itself a link is refused by the layer's
// own O_NOFOLLOW, so an absolute name is taken as it is; relative ones go the usual way.
sqlite3_vfs* baseVfs = nullptr;
sqlite3_vfs directVfs;

int fullPathname(sqlite3_vfs* vfs, const char* name, int size, char* out) {
  if (name[0] != '/') return baseVfs->xFullPathname(vfs, name, size, out);
  const std::size_t length = std::strlen(name);
  if (length >= static_cast<std::size_t>(size)) return SQLITE_CANTOPEN;
  std::memcpy(out, name, length + 1);
  return SQLITE_OK;
}

// Once, before the library initialises: memory statistics take a process-wide mutex on every
// allocation, which the database threads would otherwise contend for; nothing reads them.
const char* configureOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    baseVfs = sqlite3_vfs_find(nullptr);
    directVfs = *baseVfs;
    directVfs.zName = "qv-direct";
    directVfs.xFullPathname = fullPathname;
    sqlite3_vfs_register(&directVfs, 0);
  });
  return directVfs.zName;
}

}  // namespace

// Idle statements, most recently returned first; a statement in use is not in the list, so two
// live statements never share one handle.
struct Connection::Cache {
  std::list<std::pair<std::string, sqlite3_stmt*>> idle;

  ~Cache() {
    for (auto& entry : idle) sqlite3_finalize(entry.second);
  }

  sqlite3_stmt* take(std::string_view sql) {
    for (auto it = idle.begin(); it != idle.end(); ++it) {
      if (it->first == sql) {
        sqlite3_stmt* stmt = it->second;
        idle.erase(it);
        return stmt;
      }
    }
    return nullptr;
  }

  void put(std::string sql, sqlite3_stmt* stmt) {
    idle.emplace_front(std::move(sql), stmt);
    while (idle.size() > kCacheSize) {
      sqlite3_finalize(idle.back().second);
      idle.pop_back();
    }
  }
};

// --- Statement ----------------------------------------------------------------------------------

Statement::Statement(Connection* owner, sqlite3_stmt* stmt, std::string sql)
    : owner_(owner), stmt_(stmt), sql_(std::move(sql)) {}

Statement::Statement(Statement&& o) noexcept
    : owner_(o.owner_), stmt_(std::exchange(o.stmt_, nullptr)), sql_(std::move(o.sql_)) {}

Statement::~Statement() {
  if (stmt_) owner_->giveBack(stmt_, std::move(sql_));
}

namespace {
void checkBind(sqlite3_stmt* stmt, int rc) {
  if (rc != SQLITE_OK) failWith(sqlite3_db_handle(stmt));
}
}  // namespace

void Statement::bind(int index, std::int64_t value) {
  checkBind(stmt_, sqlite3_bind_int64(stmt_, index, value));
}

void Statement::bind(int index, std::string_view text) {
  checkBind(stmt_,
            sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

void Statement::bind(int index, std::span<const std::uint8_t> blob) {
  // A null pointer would bind NULL; an empty blob must stay an empty blob.
  static const std::uint8_t kEmpty = 0;
  const void* data = blob.empty() ? &kEmpty : blob.data();
  checkBind(stmt_, sqlite3_bind_blob64(stmt_, index, data, blob.size(), SQLITE_TRANSIENT));
}

void Statement::bind(int index, Null) {
  checkBind(stmt_, sqlite3_bind_null(stmt_, index));
}

bool Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  Error error(sqlite3_errmsg(sqlite3_db_handle(stmt_)));
  sqlite3_reset(stmt_);
  throw error;
}

bool Statement::isNull(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

std::int64_t Statement::integer(int column) const {
  return sqlite3_column_int64(stmt_, column);
}

std::string Statement::text(int column) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  int n = sqlite3_column_bytes(stmt_, column);
  return p ? std::string(p, static_cast<std::size_t>(n)) : std::string();
}

Blob Statement::blob(int column) const {
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
  int n = sqlite3_column_bytes(stmt_, column);
  return p ? Blob(p, p + n) : Blob();
}

// --- Connection ---------------------------------------------------------------------------------

Connection::Connection(sqlite3* db) : db_(db), cache_(std::make_unique<Cache>()) {}

Connection::Connection(Connection&& o) noexcept
    : db_(std::exchange(o.db_, nullptr)), cache_(std::move(o.cache_)) {}

Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    Connection old(std::move(*this));
    db_ = std::exchange(o.db_, nullptr);
    cache_ = std::move(o.cache_);
  }
  return *this;
}

Connection::~Connection() {
  cache_.reset();  // statements first: a close with live statements would not free the handle
  if (db_) sqlite3_close_v2(db_);
}

Connection Connection::open(const std::filesystem::path& file) {
  sqlite3* db = nullptr;
  const char* vfs = configureOnce();
  // SQLite takes UTF-8 names on every system (Windows paths are UTF-16 inside std::filesystem).
  const std::u8string name = file.u8string();
  int rc = sqlite3_open_v2(reinterpret_cast<const char*>(name.c_str()), &db, kOpenFlags, vfs);
  if (rc == SQLITE_OK) rc = sqlite3_busy_timeout(db, kBusyTimeoutMs);
  // The same switch as PRAGMA foreign_keys=ON, without compiling a statement at every open.
  if (rc == SQLITE_OK) rc = sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_FKEY, 1, nullptr);
  if (rc != SQLITE_OK) {
    Error error(db ? sqlite3_errmsg(db) : "out of memory");
    sqlite3_close_v2(db);
    throw error;
  }
  return Connection(db);
}

void Connection::skipCheckpointOnClose() {
  sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
}

void Connection::exec(std::string_view sql) {
  std::string text(sql);
  char* message = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return;
  std::string reason = message ? message : sqlite3_errmsg(db_);
  sqlite3_free(message);
  throw Error(reason);
}

Statement Connection::prepare(std::string_view sql) {
  if (sqlite3_stmt* cached = cache_->take(sql)) return Statement(this, cached, std::string(sql));
  sqlite3_stmt* stmt = nullptr;
  // Not SQLITE_PREPARE_PERSISTENT: a connection lives for one operation, and that flag keeps the
  // statement, and the schema its first prepare reads, out of the connection's lookaside memory.
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) fail();
  if (!stmt) throw Error("empty statement");
  return Statement(this, stmt, std::string(sql));
}

int Connection::changes() const {
  return sqlite3_changes(db_);
}

void Connection::fail() const {
  failWith(db_);
}

void Connection::giveBack(sqlite3_stmt* stmt, std::string sql) {
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  if (cache_) {
    cache_->put(std::move(sql), stmt);
  } else {
    sqlite3_finalize(stmt);
  }
}

// --- Transaction --------------------------------------------------------------------------------

Transaction::Transaction(Connection& c, Mode mode) : c_(c) {
  c_.exec(mode == Mode::Immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED");
}

Transaction::~Transaction() {
  if (done_) return;
  // Errors are ignored: SQLite may already have rolled back after a failed statement.
  sqlite3_exec(c_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void Transaction::commit() {
  c_.exec("COMMIT");
  done_ = true;
}

}  // namespace qv::db
