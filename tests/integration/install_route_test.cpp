// POST /api/install on the real controller: who may install, the form's checks in order, the
// stored configuration, and a run that ends with its outcome in the overview.
#include "harness.hpp"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace qv::test {
namespace {

namespace json = boost::json;

// Builds an install request body without checking it, so callers can pass bad values on purpose.
// The location key is present even when left out by the caller; it is then the empty string.
json::object form(const char* mode, std::int64_t memory, std::int64_t disk, const char* location = "") {
  return json::object{{"mode", mode}, {"memory", memory}, {"disk", disk}, {"location", location}};
}

// Parses the reply without looking at its status: a body that is not a JSON object throws and ends
// the calling test.
json::object overviewOf(const Controller& c, const std::string& token) {
  return c.get("/api/overview", bearer(token)).json().as_object();
}

// The overview once the run has written its outcome.
json::object finished(const Controller& c, const std::string& token) {
  // Polls for about ten seconds, 200 rounds of 50 ms plus the requests themselves. Any runtime
  // other than "installing" counts as the end, so this relies on the state having changed before
  // the install request is answered; otherwise "new" or the previous run's outcome would be
  // returned.
  for (int i = 0; i < 200; ++i) {
    auto overview = overviewOf(c, token);
    if (overview.at("runtime") != "installing") return overview;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // This failure does not stop the test by itself; the empty object returned next makes the
  // caller's at() throw.
  ADD_FAILURE() << "the run did not end";
  return {};
}

TEST(InstallRoute, OwnerOnlyChecksInOrderAndFixedReservation) {
  Controller c(Headers{{"QUORVELIN_LOCAL_TRANSIENT", "1"}});
  const std::string owner = c.createOwner();
  const std::string member = c.join(c.invite(owner), "carol", "correct horse battery");

  // The form is one the owner gets accepted below, so the 403 can only come from the member's
  // role.
  const Reply byMember = c.postJson("/api/install", form("desktop", 2048, 24), bearer(member));
  EXPECT_EQ(byMember.status, 403u);
  EXPECT_EQ(byMember.error(), "You do not have access to this operation.");

  // Each row spoils one thing in an otherwise accepted form. "Desktop" shows that the mode is
  // case-sensitive, the numbers probe both ends of the memory and disk limits, and "/mnt/../etc"
  // is refused although it starts with a slash.
  const struct {
    json::value body;
    const char* message;
  } refused[] = {
      {form("Desktop", 2048, 24), "Choose a valid start mode, memory budget and storage limit."},
      {form("desktop", 1023, 24), "Choose a valid start mode, memory budget and storage limit."},
      {form("desktop", 65537, 24), "Choose a valid start mode, memory budget and storage limit."},
      {form("desktop", 2048, 9), "Choose a valid start mode, memory budget and storage limit."},
      {form("desktop", 2048, 501), "Choose a valid start mode, memory budget and storage limit."},
      {json::array{}, "Choose a valid start mode, memory budget and storage limit."},
      {form("desktop", 2048, 24, "relative"), "Choose an absolute storage location."},
      {form("desktop", 2048, 24, "/mnt/../etc"), "Choose an absolute storage location."},
  };
  for (const auto& r : refused) {
    const Reply reply = c.postJson("/api/install", r.body, bearer(owner));
    EXPECT_EQ(reply.status, 400u) << json::serialize(r.body);
    EXPECT_EQ(reply.error(), r.message) << json::serialize(r.body);
  }
  // Must run before the first accepted request: it shows that no refused form was stored or
  // started a run.
  auto untouched = overviewOf(c, owner);
  EXPECT_EQ(untouched.at("runtime"), "new");
  EXPECT_TRUE(untouched.at("config").is_null());

  const Reply started = c.postJson("/api/install", form("desktop", 2048, 24), bearer(owner));
  ASSERT_EQ(started.status, 200u) << started.body;
  EXPECT_EQ(started.json(), json::parse(R"({"started":true})"));
  const auto afterRun = finished(c, owner);
  // The comparison ignores key order but needs exactly these four keys, with the empty location
  // kept.
  EXPECT_EQ(afterRun.at("config"),
            json::parse(R"({"mode":"desktop","memory":2048,"disk":24,"location":""})"));
  // The run's outcome, whatever this machine's workload port holds, is shown as it ended.
  EXPECT_TRUE(afterRun.at("runtime") == "error" || afterRun.at("runtime") == "ready") << afterRun;
  EXPECT_TRUE(afterRun.at("step").is_string());

  // Only the mode differs from the stored configuration, which is accepted whether the first run
  // ended in "ready" or "error".
  const Reply otherMode = c.postJson("/api/install", form("server", 2048, 24), bearer(owner));
  EXPECT_EQ(otherMode.status, 200u) << otherMode.body;
  const auto afterMode = finished(c, owner);
  EXPECT_EQ(afterMode.at("config").at("mode"), "server");
  // Disk goes from 24 to 25 with memory unchanged; the expected answer depends on how the previous
  // run ended.
  const Reply otherDisk = c.postJson("/api/install", form("desktop", 2048, 25), bearer(owner));
  if (afterMode.at("runtime") == "ready") {
    EXPECT_EQ(otherDisk.error(),
              "The runtime storage and memory reservation are fixed after initial provisioning.");
  } else {
    // Nothing was installed yet: the owner may still correct the reservation.
    EXPECT_EQ(otherDisk.status, 200u) << otherDisk.body;
    EXPECT_EQ(finished(c, owner).at("config").at("disk"), 25);
  }
}

// The install script's rule for its base directory, applied before anything is stored. The
// controller runs in a mount namespace of the test's own, where /mnt holds the cases.
TEST(InstallRoute, TheLocationFollowsTheInstallScriptsRule) {
  // The root check comes first, so unshare is tried only as root. The new namespace is not undone
  // when the test ends.
  if (::geteuid() != 0 || ::unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << "needs root and a mount namespace";
  // Has to precede the other mounts: a new namespace can still share mount events with its parent,
  // and the mounts below would then show up outside the test.
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
  ASSERT_EQ(::mount("qv", "/mnt", "tmpfs", 0, "mode=0755"), 0);
  // The mount points must exist before the mounts that follow. /mnt/plain gets no mount and stays
  // an ordinary directory.
  for (const char* dir : {"/mnt/disk", "/mnt/open", "/mnt/plain", "/mnt/theirs"}) ::mkdir(dir, 0755);
  ASSERT_EQ(::mount("qv", "/mnt/disk", "tmpfs", 0, "mode=0755"), 0);
  ASSERT_EQ(::mount("qv", "/mnt/open", "tmpfs", 0, "mode=0777"), 0);
  ASSERT_EQ(::mount("qv", "/mnt/theirs", "tmpfs", 0, "mode=0755,uid=1000"), 0);
  ::symlink("/mnt/disk", "/mnt/link");

  Controller c(Headers{{"QUORVELIN_LOCAL_TRANSIENT", "1"}});
  const std::string owner = c.createOwner();
  // /mnt/link points at the acceptable mount and is refused all the same; /mnt/open fails for its
  // 0777 mode and /mnt/theirs for its owner, uid 1000.
  for (const char* refused : {"/etc", "/mnt", "/mnt/", "/mnt/disk/inner", "/mnt/missing", "/mnt/plain",
                              "/mnt/open", "/mnt/theirs", "/mnt/link", "/var/lib"}) {
    const Reply reply = c.postJson("/api/install", form("desktop", 2048, 24, refused), bearer(owner));
    EXPECT_EQ(reply.status, 400u) << refused;
    EXPECT_EQ(reply.error(), "Select a root-owned disk mount beneath /mnt.") << refused;
  }
  EXPECT_TRUE(overviewOf(c, owner).at("config").is_null());
  // /mnt/disk meets the whole rule: a mount of its own directly beneath /mnt, owned by root and
  // writable by root alone.
  const Reply accepted = c.postJson("/api/install", form("desktop", 2048, 24, "/mnt/disk"), bearer(owner));
  ASSERT_EQ(accepted.status, 200u) << accepted.body;
  EXPECT_EQ(finished(c, owner).at("config").at("location"), "/mnt/disk");
}

}  // namespace
}  // namespace qv::test
