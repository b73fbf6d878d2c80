/*
 * Runs verifiedDownload against a local HTTP server and checks both what each call reports and
 * what stays on disk. The handler counts the requests it serves, and attempt turns a thrown Error
 * into its message, so four calls in a row become a list of strings. Their order matters: both
 * refusals come before the target exists, and the last call relies on the one before it having
 * stored the file.
 */
#include "runtime/download.hpp"
#include "integration/runtime/files.hpp"
#include "qv/crypto.hpp"
#include "qv/error.hpp"
#include "support/temp_dir.hpp"
#include "unit/shared/http_fixture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>

namespace qv::runtime {
namespace {

namespace fs = std::filesystem;
using test::readAll;
using test::writeProgram;

struct Served {
  std::string body;
  std::atomic<int> requests{0};
};

// Returns an empty string for success, so successes and failures fit in one list.
awaitable<std::string> attempt(http::HttpClient* client, std::string url, std::string sha, fs::path to,
                               std::size_t limit) {
  try {
    co_await verifiedDownload(*client, std::move(url), std::move(sha), std::move(to), limit);
  } catch (const Error& e) {
    co_return e.message();
  }
  co_return "";
}

TEST(VerifiedDownload, ChecksSizeAndHashBeforeTheFileIsUsed) {
  crypto::init();
  qv::testing::TempDir dir;
  const fs::path target = dir.path() / "caddy";
  const std::string body(4096, 'z');
  const std::string sha = crypto::sha256Hex(body);
  Served served{body};
  http::Router router;
  router.add(http::Verb::get, "/caddy", [&served](http::Context&) -> awaitable<http::Response> {
    ++served.requests;
    co_return http::textResponse(200, served.body, "application/octet-stream");
  });
  std::vector<std::string> outcomes;
  test::withServer(std::move(router), {}, [&](unsigned short port) -> awaitable<void> {
    http::HttpClient client;
    const std::string url = test::urlFor(port, "/caddy");
    outcomes.push_back(co_await attempt(&client, url, std::string(64, '0'), target, kDownloadLimit));
    // The body is 4096 bytes, so this limit is one byte short. The hash is right, which leaves
    // size as the only ground for refusal.
    outcomes.push_back(co_await attempt(&client, url, sha, target, 4095));
    outcomes.push_back(co_await attempt(&client, url, sha, target, kDownloadLimit));
    outcomes.push_back(co_await attempt(&client, url, sha, target, kDownloadLimit));  // already there
  });
  EXPECT_EQ(outcomes, (std::vector<std::string>{std::string(kDownloadCorrupt), std::string(kDownloadTooLarge),
                                                "", ""}));
  // Both refused calls and the first success reach the server; the fourth call finds the file in
  // place and sends no request.
  EXPECT_EQ(served.requests.load(), 3);
  EXPECT_EQ(readAll(target), body);
  // Only the destination is left: no partial files.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 1);
}

}  // namespace
}  // namespace qv::runtime
