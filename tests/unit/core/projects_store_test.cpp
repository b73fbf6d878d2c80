/*
 * Checks how stored projects are read back: the order of the list, the order of each project's
 * ports, the creator's name and the filter by user. The fixture opens a database with the schema
 * in a temporary directory and inserts two users; add() then writes projects through the store,
 * and the test compares what listVisible and find return.
 */
#include "store/accounts.hpp"
#include "store/database.hpp"
#include "store/projects.hpp"
#include "support/schema_db.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace qv::store {
namespace {

class ProjectsStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(users::insert(c(), UserRecord{"own", "Ann", "owner"}, "h"));
    ASSERT_TRUE(users::insert(c(), UserRecord{"mem", "Bob", "member"}, "h"));
  }
  db::Connection& c() { return c_; }
  void add(std::string id, std::string user, std::vector<PortRecord> ports) {
    ProjectRecord record{
        std::move(id),   std::move(user), "Site", "static-site", "/data", 256, 1, "running", "",
        std::move(ports)};
    projects::insert(c(), record, db::Blob{1, 2, 3});
  }
  static std::vector<std::string> ids(const std::vector<ProjectRecord>& list) {
    std::vector<std::string> out;
    for (const auto& p : list) out.push_back(p.id);
    return out;
  }

  qv::testing::TempDir tmp_;
  // Declared after tmp_ so that the directory exists before the database is opened in it. Members
  // are destroyed in reverse order, so the connection goes before the directory is removed.
  db::Connection c_ = qv::testing::openWithSchema(tmp_.path());
};

TEST_F(ProjectsStoreTest, ListShowsNewestFirstWithTheHttpPortFirstAndOnlyWhatTheUserMaySee) {
  // Ports given out of order: the HTTP one is not the lowest, and the others interleave.
  add("a", "own", {{32005, 25565, "tcp", false}, {32001, 80, "tcp", true}, {32003, 19132, "udp", false}});
  add("b", "mem", {{32002, 80, "tcp", false}, {32000, 8080, "tcp", false}, {32004, 443, "tcp", true}});
  add("c", "mem", {});

  // With true, "own" also gets b and c, which belong to "mem"; with false further down, "mem" gets
  // just those two.
  const auto all = projects::listVisible(c(), "own", true);
  EXPECT_EQ(ids(all), (std::vector<std::string>{"c", "b", "a"}));
  auto portsOf = [](const ProjectRecord& p) {
    std::vector<std::int64_t> out;
    for (const auto& port : p.ports) out.push_back(port.port);
    return out;
  };
  // The port flagged true leads and the rest follow by rising public port: 32005, 32001, 32003
  // went in, 32001, 32003, 32005 come out.
  EXPECT_EQ(portsOf(all[2]), (std::vector<std::int64_t>{32001, 32003, 32005}));
  // Here the flagged port, 32004, has the highest number and still comes first.
  EXPECT_EQ(portsOf(all[1]), (std::vector<std::int64_t>{32004, 32000, 32002}));
  EXPECT_TRUE(all[0].ports.empty());
  EXPECT_EQ(all[2].ports[1].proto, "udp");
  EXPECT_EQ(all[2].ports[1].internal, 19132);
  // Each carries its creator's name, which the owner's list shows.
  EXPECT_EQ(all[2].ownerName, "Ann");
  EXPECT_EQ(all[1].ownerName, "Bob");

  // The same order as the single lookup gives.
  EXPECT_EQ(portsOf(projects::find(c(), "b").value_or(ProjectRecord{})), portsOf(all[1]));

  EXPECT_EQ(ids(projects::listVisible(c(), "mem", false)), (std::vector<std::string>{"c", "b"}));
  EXPECT_TRUE(projects::listVisible(c(), "nobody", false).empty());
}

}  // namespace
}  // namespace qv::store
