// The controller raises its soft limit of open files: a thousand idle connections from outside
// must not lock everyone out of the dashboard.
#include "harness.hpp"
#include "support/file_limit.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace qv::test {
namespace {

TEST(OpenFiles, AThousandIdleConnectionsLeaveTheDashboardServing) {
  std::optional<Controller> c;
  {
    SoftFileLimit lowered(1024);
    if (lowered.hard() < 4096) GTEST_SKIP() << "the hard limit of open files is below 4096";
    c.emplace();
  }
  const IdleConnections idle(c->port(), 1100);
  ASSERT_EQ(idle.size(), 1100u);
  // Each idle connection is accepted (and its descriptor held) by the time the next request
  // is; give the accept loop a moment to take them all.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const Reply reply = c->get("/api/overview");
  EXPECT_EQ(reply.status, 200u) << reply.body;
}

}  // namespace
}  // namespace qv::test
