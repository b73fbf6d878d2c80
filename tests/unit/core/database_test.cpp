/*
 * Tests the SQLite store against real database files in temporary directories: schema creation and
 * reruns, table constraints, settings, transactions and the recorded format version. runSchema
 * must come before openDatabase is used for table access, and running it again must keep live data
 * while removing expired rows. Many checks open a fresh connection, so they see what was committed
 * to the file rather than the state of one connection. The last test leaves the schema out on
 * purpose.
 */
#include "store/database.hpp"
#include "qv/error.hpp"
#include "support/error_of.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace qv::store {
namespace {

using qv::testing::errorOf;

// GoogleTest builds a new fixture for each test, so each one starts with its own directory and an
// empty schema. Connections are locals of the test body and close before tmp_ is destroyed.
class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override { runSchema(dir()); }
  const std::filesystem::path& dir() const { return tmp_.path(); }

  void addUser(db::Connection& c, const std::string& id, const std::string& name, const std::string& role) {
    // Values are given by position, so a change to the column order of users must be matched here.
    // The third one is a fixed text in place of a password hash.
    c.run("INSERT INTO users VALUES(?,?,?,?)", id, name, "hash", role);
  }

  qv::testing::TempDir tmp_;
};

TEST_F(DatabaseTest, SchemaRerunRemovesOnlyExpiredSessionsAndInvites) {
  {
    db::Connection c = openDatabase(dir());
    addUser(c, "u1", "ann", "owner");
    // The row now expires in the very second it is written and must be gone after the rerun too,
    // so an expiry equal to the current time counts as expired.
    c.run(
        "INSERT INTO sessions VALUES('old','u1',unixepoch()-1),('now','u1',unixepoch()),"
        "('live','u1',unixepoch()+3600)");
    c.run("INSERT INTO invites VALUES('old',unixepoch()-10),('live',unixepoch()+3600)");
    setSetting(c, "runtime", "ready");
    c.run("INSERT INTO publications VALUES('p1','{}')");
  }
  runSchema(dir());
  db::Connection c = openDatabase(dir());
  std::vector<std::string> sessions;
  for (auto s = c.query("SELECT hash FROM sessions ORDER BY hash"); s.step();) sessions.push_back(s.text(0));
  EXPECT_EQ(sessions, std::vector<std::string>{"live"});
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM invites WHERE hash='live'"), 1);
  // The two counts belong together: the live invite is there, and nothing else is.
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM invites"), 1);
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM users"), 1);
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM publications"), 1);
  EXPECT_EQ(getSetting(dir(), "runtime"), "ready");
  auto mode = c.query("PRAGMA journal_mode");
  ASSERT_TRUE(mode.step());
  EXPECT_EQ(mode.text(0), "wal");
}

TEST_F(DatabaseTest, UsersHaveOneOwnerAndCaseInsensitiveNames) {
  db::Connection c = openDatabase(dir());
  EXPECT_FALSE(ownerExists(c));
  addUser(c, "u1", "Ann", "owner");
  EXPECT_TRUE(ownerExists(dir()));
  // The name bob is free at this point, so only the second owner can be the cause. The failed
  // insert leaves no row behind, which is why bob can be added as a member below.
  EXPECT_EQ(errorOf([&] { addUser(c, "u2", "bob", "owner"); }), "UNIQUE constraint failed: users.role");
  EXPECT_EQ(errorOf([&] { addUser(c, "u3", "aNN", "member"); }), "UNIQUE constraint failed: users.name");
  EXPECT_EQ(errorOf([&] { addUser(c, "u4", "carl", "admin"); }),
            "CHECK constraint failed: role IN ('owner','member')");
  addUser(c, "u5", "bob", "member");
  // The lookup ignores case as well: ANN finds the row stored as Ann.
  auto s = c.query("SELECT id,hash FROM users WHERE name=?", "ANN");
  ASSERT_TRUE(s.step());
  EXPECT_EQ(s.text(0), "u1");
}

TEST_F(DatabaseTest, DeletingAProjectCascadesButAUserWithProjectsStays) {
  db::Connection c = openDatabase(dir());
  addUser(c, "u1", "ann", "owner");
  c.run("INSERT INTO sessions VALUES('s',?,unixepoch()+60)", "u1");
  c.run(
      "INSERT INTO projects(id,user,name,preset,spec,root,memory,storage,status) VALUES(?,?,?,?,?,?,?,?, "
      "'creating')",
      "p1", "u1", "Site", "nginx", db::Blob{1, 2, 3}, "/srv", 512, 10);
  c.run("INSERT INTO ports VALUES(?,?,?,?,?)", 8080, "p1", 80, "tcp", 1);
  c.run("INSERT INTO backups VALUES(?,?,?,NULL)", "b1", "p1", 1700000000);
  c.run("INSERT INTO proxy_rules VALUES(?,?,?,?)", 1, "p1", 8080, "tcp");
  c.run("INSERT INTO proxy_rules VALUES(?,?,?,?)", 2, db::Null{}, 9000, "udp");
  // The insert above leaves out the error column, so this shows that it defaults to an empty text
  // rather than NULL.
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM projects WHERE error=''"), 1);

  // The project blocks the delete, although the user's session would simply go along. SQLite
  // enforces foreign keys per connection, so this also shows that openDatabase gives a connection
  // with them switched on.
  EXPECT_EQ(errorOf([&] { c.run("DELETE FROM users WHERE id=?", "u1"); }), "FOREIGN KEY constraint failed");
  EXPECT_EQ(errorOf([&] { c.run("INSERT INTO ports VALUES(?,?,?,?,?)", 9, "nope", 1, "tcp", 0); }),
            "FOREIGN KEY constraint failed");

  // The result counts the project row alone; rows removed from ports, backups and proxy_rules by
  // the cascade are not included.
  EXPECT_EQ(c.run("DELETE FROM projects WHERE id=?", "p1"), 1);
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM ports"), 0);
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM backups"), 0);
  EXPECT_EQ(c.scalar("SELECT slot FROM proxy_rules"), 2) << "a rule without a project stays";

  // The same delete that failed above succeeds now that the project is gone.
  c.run("DELETE FROM users WHERE id=?", "u1");
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM sessions"), 0) << "sessions follow their user";
}

TEST_F(DatabaseTest, SettingsAndStep) {
  EXPECT_EQ(getSetting(dir(), "step"), std::nullopt);
  setStep(dir(), "");
  EXPECT_EQ(getSetting(dir(), "step"), "") << "an empty text is set, not missing";
  setStep(dir(), "Downloading");
  EXPECT_EQ(getSetting(dir(), "step"), "Downloading");
  {
    db::Connection c = openDatabase(dir());
    // Leaving the scope without commit rolls back both settings. The transaction is declared after
    // the connection, so it is destroyed first, while the connection is still open.
    db::Transaction tx(c);
    setSetting(c, "runtime", "installing");
    setSetting(c, "config", "{\"a\":1}");
  }
  EXPECT_EQ(getSetting(dir(), "runtime"), std::nullopt) << "rolled back";
  {
    db::Connection c = openDatabase(dir());
    db::Transaction tx(c, db::Transaction::Mode::Immediate);
    setSetting(c, "runtime", "ready");
    setSetting(c, "net-p1", "failed");
    // Without this call the destructor would undo both settings, as in the block above.
    tx.commit();
  }
  EXPECT_EQ(getSetting(dir(), "runtime"), "ready");
  EXPECT_EQ(getSetting(dir(), "net-p1"), "failed");
}

std::int64_t storedVersion(const std::filesystem::path& dir) {
  db::Connection c = openDatabase(dir);
  // A missing result becomes -1, so it cannot be mistaken for 0, the value of a database that
  // never recorded a version.
  return c.scalar("PRAGMA user_version").value_or(-1);
}

TEST_F(DatabaseTest, AFreshDatabaseRecordsItsFormatVersion) {
  // The version is read instead of written into the test, so raising the format does not break it.
  const std::int64_t version = storedVersion(dir());
  EXPECT_GE(version, 1);
  runSchema(dir());
  EXPECT_EQ(storedVersion(dir()), version) << "a rerun keeps the version";
}

// A database as builds before the version was recorded left it: today's tables, user_version 0.
TEST(DatabaseVersionTest, ADatabaseWithoutAVersionIsBroughtForwardWithItsRows) {
  qv::testing::TempDir tmp;
  runSchema(tmp.path());
  const std::int64_t current = storedVersion(tmp.path());
  {
    db::Connection c = openDatabase(tmp.path());
    // Setting the version back to 0 on a current schema imitates such a database; the rows added
    // next must survive the upgrade.
    c.exec("PRAGMA user_version=0");
    c.run("INSERT INTO users VALUES('u1','ann','hash','owner')");
    c.run(
        "INSERT INTO projects(id,user,name,preset,spec,root,memory,storage,status) VALUES('p1','u1','Site',"
        "'nginx',x'01','/srv',512,10,'running')");
    c.run("INSERT INTO ports VALUES(8080,'p1',80,'tcp',1)");
    c.run("INSERT INTO publications VALUES('pub1','{}')");
    setSetting(c, "runtime", "ready");
  }
  // Makes sure the starting point really is version 0; otherwise the rerun would prove nothing
  // about the upgrade.
  ASSERT_EQ(storedVersion(tmp.path()), 0);
  runSchema(tmp.path());
  EXPECT_EQ(storedVersion(tmp.path()), current);
  db::Connection c = openDatabase(tmp.path());
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM users WHERE id='u1' AND role='owner'"), 1);
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM projects WHERE id='p1' AND status='running'"), 1);
  EXPECT_EQ(c.scalar("SELECT internal FROM ports WHERE port=8080"), 80);
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM publications"), 1);
  EXPECT_EQ(getSetting(c, "runtime"), "ready");
}

TEST(DatabaseVersionTest, ADatabaseOfANewerFormatIsRefusedUnchanged) {
  qv::testing::TempDir tmp;
  runSchema(tmp.path());
  // One above the current format is the smallest version that has to be refused.
  const std::int64_t newer = storedVersion(tmp.path()) + 1;
  {
    db::Connection c = openDatabase(tmp.path());
    c.exec("PRAGMA user_version=" + std::to_string(newer));
    c.run("INSERT INTO invites VALUES('old',0)");  // the schema batch would remove it
  }
  const std::string message = errorOf([&] { runSchema(tmp.path()); });
  EXPECT_NE(message.find("newer version of Quorvelin"), std::string::npos) << message;
  EXPECT_NE(message.find("format " + std::to_string(newer)), std::string::npos) << message;
  EXPECT_EQ(storedVersion(tmp.path()), newer);
  db::Connection c = openDatabase(tmp.path());
  // The expired invite serves as a marker: a version check made after the cleanup would leave a
  // count of 0.
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM invites"), 1) << "nothing of the batch ran";
}

TEST(DatabaseWithoutSchemaTest, MissingTablesAreReportedBySqlite) {
  qv::testing::TempDir tmp;
  EXPECT_THROW(
      {
        try {
          // No schema was run in this directory, so the query fails. The message is checked in the
          // inner catch, and the rethrow lets EXPECT_THROW see the exception as well.
          ownerExists(tmp.path());
        } catch (const Error& e) {
          EXPECT_EQ(e.message(), "no such table: users");
          throw;
        }
      },
      Error);
  DatabaseKeeper keeper(tmp.path());
  EXPECT_TRUE(std::filesystem::exists(tmp.path() / "local.sqlite3"));
}

}  // namespace
}  // namespace qv::store
