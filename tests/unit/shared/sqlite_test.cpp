/*
 * Runs the SQLite wrapper against real database files and checks what it stores, reports, caches
 * and locks. The fixture gives each test a fresh directory, and the tests open one or more
 * connections on files inside it, a second one serving to show what is visible from outside the
 * first. Where the wrapper's own calls cannot show something, the raw sqlite3 handle is used to
 * walk the prepared statements or shorten the busy timeout. Expected failures go through errorOf
 * and are compared by their exact SQLite text.
 */
#include "qv/sqlite.hpp"
#include "qv/error.hpp"
#include "support/error_of.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace qv::db {
namespace {

using qv::testing::errorOf;

namespace fs = std::filesystem;

class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel test processes apart, and the test name keeps the tests of one
    // process apart.
    dir_ = fs::temp_directory_path() / ("qv-sqlite-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids recur, so a directory left by a run that ended before TearDown is cleared first;
    // an old test.sqlite3 would make the CREATE TABLE statements fail.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    file_ = dir_ / "test.sqlite3";
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_, file_;
};

TEST_F(SqliteTest, OpenAppliesConnectionSettings) {
  Connection c = Connection::open(file_);
  EXPECT_TRUE(fs::exists(file_));
  // SQLite keeps both settings per connection and not in the file, so every open has to apply them
  // again.
  EXPECT_EQ(c.scalar("PRAGMA foreign_keys"), 1);
  EXPECT_EQ(c.scalar("PRAGMA busy_timeout"), 4000);
  // The reference names no column and so means the parent's primary key. The parent table is
  // empty, so 7 has no match and the insert fails only if enforcement is really on.
  c.exec("CREATE TABLE parent(id INTEGER PRIMARY KEY);CREATE TABLE child(p INTEGER REFERENCES parent)");
  EXPECT_EQ(errorOf([&] { c.run("INSERT INTO child VALUES(?)", 7); }), "FOREIGN KEY constraint failed");
}

TEST_F(SqliteTest, OpenFailureCarriesSqliteMessage) {
  // SQLite can create a missing file but not a missing directory, which makes this open fail
  // reliably.
  EXPECT_EQ(errorOf([&] { Connection::open(dir_ / "missing" / "x.sqlite3"); }),
            "unable to open database file");
}

// Absolute names are taken as given: a linked parent directory still works and the write-ahead
// log sits beside the file, while a database file that is itself a link is refused.
// Symbolic links to directories are a Linux matter (the layer there resolves each component).
#ifndef _WIN32
TEST_F(SqliteTest, AbsoluteNamesAreTakenAsGiven) {
  fs::create_directories(dir_ / "real");
  fs::create_directory_symlink(dir_ / "real", dir_ / "linked");
  {
    Connection c = Connection::open(dir_ / "linked" / "db.sqlite3");
    c.exec("PRAGMA journal_mode=WAL;CREATE TABLE t(x)");
    // This connection uses the directory's other name. It sees the row only if both names lead to
    // the same database and the same log.
    Connection other = Connection::open(dir_ / "real" / "db.sqlite3");
    c.run("INSERT INTO t VALUES(1)");
    EXPECT_EQ(other.scalar("SELECT count(*) FROM t"), 1);
    // Checked while the connections are still open, because SQLite normally removes the log when
    // the last one closes.
    EXPECT_TRUE(fs::exists(dir_ / "real" / "db.sqlite3-wal"));
  }
  fs::create_symlink(dir_ / "real" / "db.sqlite3", dir_ / "alias.sqlite3");
  EXPECT_EQ(errorOf([&] { Connection::open(dir_ / "alias.sqlite3").exec("SELECT 1"); }),
            "unable to open database file");
}
#endif

TEST_F(SqliteTest, BindsAndReadsEveryType) {
  Connection c = Connection::open(file_);
  c.exec("CREATE TABLE t(i INTEGER, s TEXT, b BLOB, n INTEGER)");
  // The zero bytes at the ends of the blob and inside the text would cut the values short if
  // either were handled as a C string.
  const Blob blob = {0, 1, 255, 0};
  const std::string text("a\0b", 3);
  std::optional<std::int64_t> none;
  // The integer is -(2^53 + 1), which a double cannot hold: a detour through floating point would
  // give back -9007199254740992.
  c.run("INSERT INTO t VALUES(?,?,?,?)", std::int64_t{-9007199254740993}, text, blob, none);
  c.run("INSERT INTO t VALUES(?,?,?,?)", true, "plain", Blob{}, std::optional<int>(5));

  Statement s = c.query("SELECT i,s,b,n FROM t ORDER BY rowid");
  ASSERT_TRUE(s.step());
  EXPECT_EQ(s.integer(0), -9007199254740993);
  EXPECT_EQ(s.text(1), text);
  EXPECT_EQ(s.blob(2), blob);
  EXPECT_TRUE(s.isNull(3));
  ASSERT_TRUE(s.step());
  EXPECT_EQ(s.integer(0), 1);
  EXPECT_EQ(s.text(1), "plain");
  // An empty container may have a null data pointer, and sqlite3_bind_blob stores NULL for a null
  // pointer, so binding must treat the empty case separately.
  EXPECT_FALSE(s.isNull(2)) << "an empty blob is not NULL";
  EXPECT_TRUE(s.blob(2).empty());
  EXPECT_EQ(s.integer(3), 5);
  EXPECT_FALSE(s.step());
}

TEST_F(SqliteTest, CachedStatementsAreReusedResetAndNeverShared) {
  Connection c = Connection::open(file_);
  c.exec("CREATE TABLE t(v INTEGER)");
  const std::string sql = "SELECT v FROM t WHERE v>=? ORDER BY v";
  c.run("INSERT INTO t VALUES(?),(?),(?)", 1, 2, 3);
  sqlite3_stmt* first = nullptr;
  {
    Statement s = c.query(sql, 2);
    ASSERT_TRUE(s.step());  // left mid-iteration: must come back reset and unbound
    // SQLite puts each newly prepared statement at the head of the connection's list, so this is
    // the handle behind s. Another prepare would change the head, which is how the next block
    // detects one.
    first = sqlite3_next_stmt(c.handle(), nullptr);
  }
  {
    Statement again = c.prepare(sql);
    EXPECT_EQ(sqlite3_next_stmt(c.handle(), nullptr), first) << "no new statement was prepared";
    EXPECT_FALSE(again.step()) << "bindings were cleared, so v>=NULL matches nothing";
    // The same text while the first is in use gets its own statement.
    Statement other = c.query(sql, 3);
    ASSERT_TRUE(other.step());
    EXPECT_EQ(other.integer(0), 3);
  }
  // More distinct statements than the cache holds: still correct, and at most 16 stay prepared.
  for (int i = 0; i < 40; ++i) EXPECT_EQ(c.scalar("SELECT " + std::to_string(i)), i);
  int prepared = 0;
  // No Statement object is alive here, so the walk counts just what the cache still holds. The 40
  // different texts can stay within the limit only if evicted statements are finalized.
  for (sqlite3_stmt* s = sqlite3_next_stmt(c.handle(), nullptr); s; s = sqlite3_next_stmt(c.handle(), s)) {
    ++prepared;
  }
  EXPECT_LE(prepared, 16);
}

TEST_F(SqliteTest, TransactionRollsBackUnlessCommitted) {
  Connection c = Connection::open(file_);
  c.exec("CREATE TABLE t(v INTEGER)");
  {
    Transaction tx(c, Transaction::Mode::Immediate);
    c.run("INSERT INTO t VALUES(1)");
  }
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM t"), 0);
  try {
    Transaction tx(c);
    c.run("INSERT INTO t VALUES(2)");
    // Unwinding destroys tx before the handler runs, so the rollback is complete by the time the
    // count is read.
    throw Error("abandoned");
  } catch (const Error&) {
  }
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM t"), 0);
  {
    Transaction tx(c);
    c.run("INSERT INTO t VALUES(3)");
    tx.commit();
  }
  // A second connection sees only committed rows. The sum is 3 because rows 1 and 2 were rolled
  // back; had they stayed, it would be 6.
  Connection other = Connection::open(file_);
  EXPECT_EQ(other.scalar("SELECT SUM(v) FROM t"), 3);
  EXPECT_EQ(other.scalar("SELECT v FROM t WHERE v=99"), std::nullopt);
}

TEST_F(SqliteTest, ErrorsCarrySqliteMessages) {
  Connection c = Connection::open(file_);
  c.exec("CREATE TABLE users(name TEXT, role TEXT UNIQUE)");
  c.run("INSERT INTO users VALUES('a','owner')");
  struct Case {
    std::string sql;
    std::string message;
  } cases[] = {
      {"INSERT INTO users VALUES('b','owner')", "UNIQUE constraint failed: users.role"},
      {"SELECT * FROM missing", "no such table: missing"},
      {"SELEC 1", "near \"SELEC\": syntax error"},
  };
  for (const auto& k : cases) {
    // The UNIQUE case fails while stepping, the other two while preparing. None of them changes
    // the table, so the same text can go through run and then exec with the same result.
    EXPECT_EQ(errorOf([&] { c.run(k.sql); }), k.message) << k.sql;
    EXPECT_EQ(errorOf([&] { c.exec(k.sql); }), k.message) << k.sql;
  }
  // The connection stays usable after a failed step.
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM users"), 1);
}

TEST_F(SqliteTest, WriterWaitsThenReportsLocked) {
  Connection a = Connection::open(file_);
  a.exec("PRAGMA journal_mode=WAL;CREATE TABLE t(v INTEGER)");
  Connection b = Connection::open(file_);
  // Immediate mode takes the write lock at BEGIN, so b is blocked although a has written nothing
  // yet.
  Transaction hold(a, Transaction::Mode::Immediate);
  sqlite3_busy_timeout(b.handle(), 1);  // the real 4 s would only slow the test down
  EXPECT_EQ(errorOf([&] { b.run("INSERT INTO t VALUES(1)"); }), "database is locked");
  EXPECT_EQ(b.scalar("SELECT COUNT(*) FROM t"), 0) << "readers proceed beside the writer";
}

}  // namespace
}  // namespace qv::db
