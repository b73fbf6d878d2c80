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
  // co_await expression (coroutine rule 2, qv/deadline.hpp).
  template <class F>
  auto run(F&& f) -> awaitable<std::invoke_result_t<F&, db::Connection&>> {
    using R = std::invoke_result_t<F&, db::Connection&>;
    const auto home = co_await asio::this_coro::executor;
    std::exception_ptr failure;
    std::conditional_t<std::is_void_v<R>, bool, R> value{};
    co_await asio::post(asio::bind_executor(pool_, use_awaitable));
    try {
      db::Connection c = openDatabase(dir_);
      c.skipCheckpointOnClose();  // keeper_ outlives it
      if constexpr (std::is_void_v<R>)
        f(c);
      else
        value = f(c);
    } catch (...) {
      failure = std::current_exception();
    }
    co_await asio::post(asio::bind_executor(home, use_awaitable));
    if (failure) std::rethrow_exception(failure);
    if constexpr (!std::is_void_v<R>) co_return value;
  }

 private:
  std::filesystem::path dir_;
  DatabaseKeeper keeper_;
  asio::thread_pool pool_;
};

void runSchema(const std::filesystem::path& dataDir);

std::optional<std::string> getSetting(const std::filesystem::path& dataDir, std::string_view key);
std::optional<std::string> getSetting(db::Connection& c, std::string_view key);
void setSetting(db::Connection& c, std::string_view key, std::string_view value);
void setStep(const std::filesystem::path& dataDir, std::string_view text);
bool ownerExists(const std::filesystem::path& dataDir);
bool ownerExists(db::Connection& c);

}  // namespace qv::store
