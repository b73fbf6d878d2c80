#include "projects/internal/projects.hpp"

#include "qv/error.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

namespace qv::projects {
namespace {

// A request does not wait for the projects lock without end: past the bound it is told that
// another change is running, and once the holder is done it gets the lock.
TEST(ProjectsLock, ARequestWaitsForItWithABound) {
  ProjectsOptions options;
  options.lockWait = std::chrono::milliseconds(50);
  Projects projects(std::move(options));
  std::optional<AsyncMutex::Guard> holder = projects.lock().tryLock();
  ASSERT_TRUE(holder);
  std::string refusal;
  bool granted = false;
  Runtime runtime;
  runtime.run([&]() -> awaitable<int> {
    try {
      co_await projects.lockForRequest();
    } catch (const Error& e) {
      refusal = e.message();
    }
    holder.reset();
    AsyncMutex::Guard guard = co_await projects.lockForRequest();
    granted = guard.owns();
    co_return 0;
  });
  EXPECT_EQ(refusal, kBusy);
  EXPECT_TRUE(granted);
}

}  // namespace
}  // namespace qv::projects
