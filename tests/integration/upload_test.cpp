// Zip uploads to the dashboard: the session and the project are checked before a byte of the
// body is read, so clients that never signed in cannot make the controller hold their bodies.
#include "harness.hpp"
#include "support/large_upload.hpp"

#include <gtest/gtest.h>

#include <future>

namespace qv::test {
namespace {

constexpr std::uint64_t kUpload = 500'000'000;
constexpr long kGrowthLimitKb = 32 * 1024;

TEST(Uploads, RefusedBeforeTheBodyIsReadWithBoundedMemory) {
  Controller c;
  const std::string owner = c.createOwner();
  const long before = peakMemoryKb(c.pid());
  ASSERT_GT(before, 0);
  const std::string target = "/api/projects/0b6f4c9e-1f0e-4a57-9d4e-6f2b8f7b1a11/upload";
  const std::vector<std::pair<std::string, std::string>> zip = {{"Content-Type", "application/zip"}};
  auto withSession = zip;
  withSession.emplace_back("Authorization", "Bearer " + owner);
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    unsigned status;
  } cases[] = {
      {"no session, no origin", zip, 401},
      {"no session, no origin", zip, 401},
      {"no session, no origin", zip, 401},
      {"signed in, unknown project", withSession, 404},
  };
  std::vector<std::future<LargeUpload>> uploads;
  for (const auto& k : cases) {
    uploads.push_back(std::async(
        std::launch::async, [&c, &target, &k] { return postLarge(c.port(), target, k.headers, kUpload); }));
  }
  for (std::size_t i = 0; i < uploads.size(); ++i) {
    const LargeUpload u = uploads[i].get();
    EXPECT_EQ(u.status(), cases[i].status) << cases[i].name << ": " << u.reply;
    // The answer came at the head; what the server took meanwhile is its socket buffers' worth.
    EXPECT_LT(u.sent, kUpload / 10) << cases[i].name;
  }
  const long growth = peakMemoryKb(c.pid()) - before;
  EXPECT_LT(growth, kGrowthLimitKb) << "the controller grew by " << growth << " KiB";
  EXPECT_EQ(c.get("/api/overview").status, 200u);
}

}  // namespace
}  // namespace qv::test
