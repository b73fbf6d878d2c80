#include "projects/projects.hpp"

#include "qv/error.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

namespace qv::projects {
namespace {

TEST(ProjectFileQuery, ValuesAreFormEncoded) {
  const struct {
    std::string_view root, path, query;
  } cases[] = {
      {"/data", "", "?root=%2Fdata&path="},
      {"/usr/share/nginx/html", "my docs/a b.txt",
       "?root=%2Fusr%2Fshare%2Fnginx%2Fhtml&path=my+docs%2Fa+b.txt"},
      // Separators of the query itself cannot be smuggled in through a name.
      {"/data", "x&root=/etc#y", "?root=%2Fdata&path=x%26root%3D%2Fetc%23y"},
      {"/data", "A-z_0.9*~+%", "?root=%2Fdata&path=A-z_0.9*%7E%2B%25"},
      {"/data", "caf\xc3\xa9", "?root=%2Fdata&path=caf%C3%A9"},
  };
  for (const auto& c : cases) EXPECT_EQ(fileQuery(c.root, c.path), c.query) << c.path;
}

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
