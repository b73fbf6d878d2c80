/*
 * Exercises the user, session and invitation queries on a real SQLite file, then the Database
 * class that runs such queries for coroutines. The account tests call the functions directly on
 * the fixture's one connection and count rows with raw SQL where a return value would not show
 * what was stored. The pool tests need the schema in place before they build a Runtime and a
 * Database on the same directory. They work inside runtime.run, which returns once the coroutine
 * is done, so the checks after it can read locals the coroutine filled by reference.
 */
#include "qv/async.hpp"
#include "qv/error.hpp"
#include "store/accounts.hpp"
#include "store/database.hpp"
#include "support/schema_db.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace qv::store {
namespace {

class AccountsStoreTest : public ::testing::Test {
 protected:
  db::Connection& c() { return c_; }
  // A failed assertion here ends only this helper, not the calling test, though the test is still
  // marked as failed. The hash is the fixed text "h", which later checks compare with.
  void addUser(std::string id, std::string name, std::string role) {
    ASSERT_TRUE(users::insert(c(), UserRecord{std::move(id), std::move(name), std::move(role)}, "h"));
  }

  // Must stay above the connection: members are built in order and destroyed in reverse, so the
  // directory exists before the database is opened in it and outlives the open connection.
  qv::testing::TempDir tmp_;
  db::Connection c_ = qv::testing::openWithSchema(tmp_.path());
};

TEST_F(AccountsStoreTest, UsersAreFoundAndKeptUniqueWithoutRegardToCase) {
  EXPECT_FALSE(users::anyExists(c()));
  addUser("u1", "Ann", "owner");
  addUser("u2", "bob", "member");
  EXPECT_TRUE(users::anyExists(c()));
  // A taken name is reported by false, not by an exception, and the count of 2 below shows that no
  // row was added.
  EXPECT_FALSE(users::insert(c(), UserRecord{"u3", "ANN", "member"}, "h")) << "name taken in other case";
  EXPECT_EQ(c().scalar("SELECT COUNT(*) FROM users"), 2);

  // The empty record stands in for a missing user, so a failed lookup shows up as a wrong id
  // instead of reading an empty optional.
  const auto found = users::passwordOf(c(), "aNn").value_or(PasswordRecord{});
  EXPECT_EQ(found.id, "u1");
  EXPECT_EQ(found.hash, "h");
  EXPECT_FALSE(users::passwordOf(c(), "carl"));
  EXPECT_TRUE(users::hashUnchanged(c(), "u1", "h"));
  EXPECT_FALSE(users::hashUnchanged(c(), "u1", "other"));

  // Added last but expected first, so plain insertion order cannot pass for name order.
  addUser("u4", "Alf", "member");
  std::vector<std::string> names;
  for (const auto& user : users::listByName(c())) names.push_back(user.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Alf", "Ann", "bob"}));
}

TEST_F(AccountsStoreTest, SessionsNameTheirUserUntilTheyExpireOrEnd) {
  addUser("u1", "ann", "owner");
  addUser("u2", "bob", "member");
  // Whole seconds from SQLite's own clock. Live sessions get an hour, so a slow run cannot expire
  // them; "past" lies one second back.
  const std::int64_t now = c().scalar("SELECT unixepoch()").value_or(0);
  sessions::insert(c(), "live", "u2", now + 3600);
  sessions::insert(c(), "past", "u2", now - 1);
  sessions::insert(c(), "owner", "u1", now + 3600);

  const auto user = sessions::userOf(c(), "live").value_or(UserRecord{});
  EXPECT_EQ(user.id, "u2");
  EXPECT_EQ(user.name, "bob");
  EXPECT_EQ(user.role, "member");
  EXPECT_FALSE(sessions::userOf(c(), "past")) << "expired";
  EXPECT_FALSE(sessions::userOf(c(), "nothing"));

  // The lookup above already hides the expired session; this step must delete its row as well. Of
  // three rows, "live" and "owner" remain.
  sessions::deleteExpired(c());
  EXPECT_EQ(c().scalar("SELECT COUNT(*) FROM sessions"), 2);
  sessions::remove(c(), "live");
  EXPECT_FALSE(sessions::userOf(c(), "live"));

  // a reset ends the owner's sessions and no one else's
  sessions::insert(c(), "live", "u2", now + 3600);
  EXPECT_TRUE(users::resetOwnerPassword(c(), "new"));
  // Comparing with the new hash is how the test reads back that the reset stored it.
  EXPECT_TRUE(users::hashUnchanged(c(), "u1", "new"));
  EXPECT_FALSE(sessions::userOf(c(), "owner"));
  EXPECT_TRUE(sessions::userOf(c(), "live"));
}

TEST_F(AccountsStoreTest, ResetWithoutAnOwnerChangesNothing) {
  addUser("u2", "bob", "member");
  // With no owner there is no account to reset: the result is false and the member's hash is still
  // "h".
  EXPECT_FALSE(users::resetOwnerPassword(c(), "new"));
  EXPECT_TRUE(users::hashUnchanged(c(), "u2", "h"));
}

TEST_F(AccountsStoreTest, AnInvitationIsRedeemedOnceAndNotAfterItExpires) {
  const std::int64_t now = c().scalar("SELECT unixepoch()").value_or(0);
  invites::insert(c(), "open", now + 60);
  invites::insert(c(), "old", now - 1);
  EXPECT_TRUE(invites::isOpen(c(), "open"));
  EXPECT_FALSE(invites::isOpen(c(), "old"));
  EXPECT_FALSE(invites::isOpen(c(), "none"));
  // An expired invitation is refused although its row was never redeemed, so redeeming has to
  // check the time itself and cannot rely on an earlier isOpen call.
  EXPECT_FALSE(invites::redeem(c(), "old"));
  EXPECT_TRUE(invites::redeem(c(), "open"));
  EXPECT_FALSE(invites::redeem(c(), "open")) << "works once";
  EXPECT_FALSE(invites::isOpen(c(), "open"));
}

// Database work runs on the database's own threads: a writer waiting out the busy time-out
// holds neither an I/O thread nor the blocking pool.
class DatabasePoolTest : public ::testing::Test {
 protected:
  // The tables have to exist before a test opens its Database. The Database is not a fixture
  // member because some tests check what is left after its destruction.
  void SetUp() override { runSchema(tmp_.path()); }
  qv::testing::TempDir tmp_;
};

// The key is taken by value so that it lives in the coroutine frame, which the lambda's reference
// relies on while the work runs on another thread. The database and the counter are references and
// must outlive the coroutine. The counter rises only if the write did not throw.
awaitable<void> writeSetting(Database& db, std::string key, std::atomic<int>& written) {
  co_await db.run([&key](db::Connection& c) { setSetting(c, key, "v"); });
  ++written;
}

TEST_F(DatabasePoolTest, RunsOffTheCallersThreadsAndReturnsResultsAndFailures) {
  Runtime runtime;
  Database db(tmp_.path());
  // Each flag starts at the opposite of the expected value, so work that did not run would fail
  // the test.
  bool workOnIo = true, workOnBlocking = true, backOnIo = false;
  std::string failure;
  const int value = runtime.run([&]() -> awaitable<int> {
    const int v = co_await db.run([&](db::Connection& c) {
      workOnIo = runtime.io().get_executor().running_in_this_thread();
      workOnBlocking = runtime.blocking().get_executor().running_in_this_thread();
      // The 41 travels back from the database thread and the coroutine adds 1, so 42 shows that
      // both parts ran.
      return static_cast<int>(c.scalar("SELECT 41").value());
    });
    try {
      // The exception arises on a database thread but must surface at this co_await, where the
      // coroutine can catch it.
      co_await db.run([](db::Connection& c) { c.exec("SELECT * FROM nowhere"); });
    } catch (const Error& e) {
      failure = e.message();
    }
    backOnIo = runtime.io().get_executor().running_in_this_thread();
    co_return v + 1;
  });
  EXPECT_EQ(value, 42);
  EXPECT_FALSE(workOnIo);
  EXPECT_FALSE(workOnBlocking);
  EXPECT_TRUE(backOnIo);
  EXPECT_EQ(failure, "no such table: nowhere");
}

TEST_F(DatabasePoolTest, WritersWaitingForALockLeaveTheIoThreadsFree) {
  Runtime runtime;
  Database db(tmp_.path());
  std::atomic<int> written = 0, failed = 0;
  int ticks = 0;
  runtime.run([&]() -> awaitable<int> {
    // Opened directly, so the lock holder takes up none of the Database's own threads.
    db::Connection holder = openDatabase(tmp_.path());
    // Takes the write lock at once, before the writers start; a plain BEGIN would take it only at
    // the first write.
    holder.exec("BEGIN IMMEDIATE");
    for (const char* key : {"a", "b", "c"})
      asio::co_spawn(runtime.io(), writeSetting(db, key, written), [&failed](std::exception_ptr e) {
        if (e) ++failed;
      });
    // More writers wait than there are I/O threads; the timers still fire.
    for (; ticks < 20; ++ticks) co_await sleepFor(5ms);
    // Twenty sleeps of 5 ms have passed, at least 100 ms, and the lock has kept all three writers
    // waiting.
    EXPECT_EQ(written, 0);
    // Lets the writers proceed. The loop below counts failures too, so a writer that throws cannot
    // keep it waiting forever, and it does not leave while a writer still uses the test's locals.
    holder.exec("COMMIT");
    while (written + failed < 3) co_await sleepFor(1ms);
    co_return 0;
  });
  EXPECT_EQ(ticks, 20);
  EXPECT_EQ(written, 3);
  EXPECT_EQ(failed, 0) << "a writer waited out the busy time-out";
}

// Files of the database that this process has open.
int openDatabaseFiles(const std::filesystem::path& dir) {
  int n = 0;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    // A descriptor may be closed between listing and reading its link; the error code makes the
    // loop skip it instead of throwing.
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(fd.path(), ec);
    // The prefix also matches the -wal and -shm files that SQLite keeps beside the database.
    if (!ec && target.parent_path() == dir && target.filename().string().starts_with("local.sqlite3")) ++n;
  }
  return n;
}

// A login reads, waits for the password check, then writes: every step on one connection,
// closed by the last step, or on the pool when the operation ends early.
TEST_F(DatabasePoolTest, AHeldConnectionServesEveryStepOfOneOperation) {
  // The links under /proc show resolved paths, so a temporary directory reached through a link
  // would otherwise match nothing.
  const auto dir = std::filesystem::canonical(tmp_.path());
  const int before = openDatabaseFiles(dir);
  {
    Runtime runtime;
    Database db(tmp_.path());
    std::vector<std::optional<std::int64_t>> seen;
    runtime.run([&]() -> awaitable<int> {
      HeldConnection held(db);
      // A temporary table is private to its connection.
      co_await db.run(held,
                      [](db::Connection& c) { c.exec("CREATE TEMP TABLE t(x); INSERT INTO t VALUES(1)"); });
      co_await sleepFor(5ms);
      seen.push_back(
          co_await db.run(held, [](db::Connection& c) { return c.scalar("SELECT count(*) FROM t"); }));
      seen.push_back(
          co_await db.finish(held, [](db::Connection& c) { return c.scalar("SELECT count(*) FROM t"); }));
      // After finish the same held object gets a fresh connection. The query asks the temporary
      // schema for t, because selecting from t itself would fail there; the expected values are
      // therefore 1, 1 and 0.
      seen.push_back(co_await db.run(held, [](db::Connection& c) {
        return c.scalar("SELECT count(*) FROM sqlite_temp_schema WHERE name='t'");
      }));
      co_return 0;  // held still open here: its destruction closes it on the pool
    });
    EXPECT_EQ(seen, (std::vector<std::optional<std::int64_t>>{1, 1, 0})) << "after finish a new connection";
  }
  EXPECT_EQ(openDatabaseFiles(dir), before) << "a held connection was left open";
}

// The per-operation connections leave the write-ahead log to the idle connection, whose close at
// the end folds it into the database file: nothing written is left only in the log.
TEST_F(DatabasePoolTest, TheLastCloseStillFoldsTheLogIntoTheFile) {
  const auto wal = tmp_.path() / "local.sqlite3-wal";
  {
    Runtime runtime;
    Database db(tmp_.path());
    runtime.run([&]() -> awaitable<int> {
      for (int i = 0; i < 20; ++i)
        co_await db.run([i](db::Connection& c) { setSetting(c, "k" + std::to_string(i), "v"); });
      co_return 0;
    });
    // Checked while the Database is still alive. It has to be an assertion, since file_size would
    // throw on a missing file.
    ASSERT_TRUE(std::filesystem::exists(wal));
    EXPECT_GT(std::filesystem::file_size(wal), 0u) << "the operations' closes checkpointed";
  }
  // The block has destroyed the Database. SQLite removes the log when the last connection closes
  // after a full checkpoint, and the 20 rows counted below must now come from the main file.
  EXPECT_FALSE(std::filesystem::exists(wal));
  db::Connection c = openDatabase(tmp_.path());
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM settings WHERE key LIKE 'k%'"), 20);
}

}  // namespace
}  // namespace qv::store
