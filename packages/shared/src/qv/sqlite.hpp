// A thin RAII wrapper over SQLite's C API: connections with a small prepared-statement cache,
// bound statements stepped row by row, and transactions that roll back unless committed.
// Every failure is a qv::Error carrying SQLite's own message.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace qv::db {

using Blob = std::vector<std::uint8_t>;
struct Null {};

class Connection;

// A prepared statement borrowed from the connection's cache; returned (reset) on destruction.
// It must not outlive its connection, and the connection is not moved while it is alive.
class Statement {
 public:
  Statement(Statement&&) noexcept;
  Statement& operator=(Statement&&) = delete;
  ~Statement();

  void bind(int index, std::int64_t value);
  void bind(int index, int value) { bind(index, static_cast<std::int64_t>(value)); }
  void bind(int index, bool value) { bind(index, static_cast<std::int64_t>(value)); }
  void bind(int index, std::string_view text);
  void bind(int index, const char* text) { bind(index, std::string_view(text)); }
  void bind(int index, const std::string& text) { bind(index, std::string_view(text)); }
  void bind(int index, std::span<const std::uint8_t> blob);
  void bind(int index, const Blob& blob) { bind(index, std::span<const std::uint8_t>(blob)); }
  void bind(int index, Null);
  template <class T>
  void bind(int index, const std::optional<T>& v) {
    if (v)
      bind(index, *v);
    else
      bind(index, Null{});
  }

  // Advances to the next row; false when done.
  bool step();
  bool isNull(int column) const;
  std::int64_t integer(int column) const;
  std::string text(int column) const;
  Blob blob(int column) const;

 private:
  friend class Connection;
  Statement(Connection* owner, sqlite3_stmt* stmt, std::string sql);
  Connection* owner_;
  sqlite3_stmt* stmt_;
  std::string sql_;
};

class Connection {
 public:
  // Opens (creating) the file read-write with URI names and no internal mutex, sets the busy
  // time-out to 4 s and foreign_keys=ON, keeping up to 16 prepared statements cached.
  static Connection open(const std::filesystem::path& file);
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  // For a process that keeps another connection open for its whole life: this one's close is
  // never the last, so the checkpoint attempt at close (a stat and two lock calls) only wastes time.
  void skipCheckpointOnClose();

  // Runs a batch of statements separated by ";".
  void exec(std::string_view sql);
  // A prepared statement with the arguments bound to ?1, ?2, ...
  template <class... A>
  Statement query(std::string_view sql, const A&... args) {
    Statement s = prepare(sql);
    int i = 0;
    (s.bind(++i, args), ...);
    return s;
  }
  // Runs a statement to completion and returns the number of rows it changed.
  template <class... A>
  int run(std::string_view sql, const A&... args) {
    Statement s = query(sql, args...);
    while (s.step()) {
    }
    return changes();
  }
  // The first column of the first row as an integer; nullopt when there is no row.
  template <class... A>
  std::optional<std::int64_t> scalar(std::string_view sql, const A&... args) {
    Statement s = query(sql, args...);
    if (!s.step() || s.isNull(0)) return std::nullopt;
    return s.integer(0);
  }

  Statement prepare(std::string_view sql);
  int changes() const;
  sqlite3* handle() const { return db_; }
  [[noreturn]] void fail() const;  // throws the connection's current error message

 private:
  friend class Statement;
  explicit Connection(sqlite3* db);
  void giveBack(sqlite3_stmt* stmt, std::string sql);
  sqlite3* db_ = nullptr;
  struct Cache;
  std::unique_ptr<Cache> cache_;
};

class Transaction {
 public:
  enum class Mode { Deferred, Immediate };
  explicit Transaction(Connection& c, Mode mode = Mode::Deferred);
  Transaction(const Transaction&) = delete;
  ~Transaction();  // rolls back unless committed
  void commit();

 private:
  Connection& c_;
  bool done_ = false;
};

}  // namespace qv::db
