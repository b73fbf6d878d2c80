// The local database: per-operation connections, the schema batch run at every controller
// start, and the settings table.
#pragma once

#include "qv/async.hpp"
#include "qv/sqlite.hpp"

#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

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

class Database;

// One operation's connection kept across waits of another kind: a login reads the account,
// checks the password on a hashing worker, then writes the session, and reads the schema once.
// Opened by the operation's first step; closed on the database pool by its last step or, when
// the operation ends early, by this object's destruction. Never shared between tasks.
class HeldConnection {
 public:
  explicit HeldConnection(Database& db) : db_(db) {}
  HeldConnection(const HeldConnection&) = delete;
  HeldConnection& operator=(const HeldConnection&) = delete;
  ~HeldConnection();

 private:
  friend class Database;
  Database& db_;
  std::optional<db::Connection> connection_;
};

// The controller's database: every operation gets a connection of its own, opened, used and
// closed on a small pool of database threads, so that a statement waiting out the busy
// time-out holds one of those threads and never an I/O thread or a hashing worker.
class Database {
 public:
  // After the schema batch: keeps an idle connection for the object's life.
  explicit Database(std::filesystem::path dataDir);
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  const std::filesystem::path& dir() const { return dir_; }

  // f(connection) on a fresh connection on the database pool; the caller resumes on its own
  // executor with f's result or exception. f is taken by reference: it lives in the caller's
  // co_await expression ("no closures in coroutines", qv/deadline.hpp).
  template <class F>
  auto run(F&& f) {
    return onPool(nullptr, f, true);
  }
  // f on the operation's held connection (opened first if needed), which stays open.
  template <class F>
  auto run(HeldConnection& held, F&& f) {
    return onPool(&held.connection_, f, false);
  }
  // The operation's last step: f on its held connection, which is closed afterwards.
  template <class F>
  auto finish(HeldConnection& held, F&& f) {
    return onPool(&held.connection_, f, true);
  }

 private:
  friend class HeldConnection;

  template <class F>
  auto onPool(std::optional<db::Connection>* held, F& f, bool close)
      -> awaitable<std::invoke_result_t<F&, db::Connection&>> {
    using R = std::invoke_result_t<F&, db::Connection&>;
    const auto home = co_await asio::this_coro::executor;
    std::exception_ptr failure;
    std::conditional_t<std::is_void_v<R>, bool, R> value{};
    co_await asio::post(asio::bind_executor(pool_, use_awaitable));
    std::optional<db::Connection> local;
    std::optional<db::Connection>& connection = held ? *held : local;
    try {
      if (!connection) {
        connection.emplace(openDatabase(dir_));
        connection->skipCheckpointOnClose();  // keeper_ outlives it
      }
      if constexpr (std::is_void_v<R>)
        f(*connection);
      else
        value = f(*connection);
    } catch (...) {
      failure = std::current_exception();
    }
    if (close) connection.reset();
    co_await asio::post(asio::bind_executor(home, use_awaitable));
    if (failure) std::rethrow_exception(failure);
    if constexpr (!std::is_void_v<R>) co_return value;
  }

  std::filesystem::path dir_;
  DatabaseKeeper keeper_;
  asio::thread_pool pool_;
};

// The connection's later commits do not wait for the disk (SQLite's synchronous=NORMAL in
// write-ahead mode): after a power cut the last of them may be missing, never half applied. Any
// later flushed commit or checkpoint makes them durable too.
void skipCommitFlush(db::Connection& c);

// Creates or completes the tables and brings the stored format forward to this build's version;
// refuses a database written in a newer format.
void runSchema(const std::filesystem::path& dataDir);

std::optional<std::string> getSetting(const std::filesystem::path& dataDir, std::string_view key);
std::optional<std::string> getSetting(db::Connection& c, std::string_view key);
void setSetting(db::Connection& c, std::string_view key, std::string_view value);
void setStep(const std::filesystem::path& dataDir, std::string_view text);
bool ownerExists(const std::filesystem::path& dataDir);
bool ownerExists(db::Connection& c);

}  // namespace qv::store
