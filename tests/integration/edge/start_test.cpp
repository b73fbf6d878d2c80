// Starting the edge up to the worker: refusals before any download, the runtime's installation
// from a cached, carried or downloaded archive, and the worker's life with a stand-in server.
#include "edge/build_settings.hpp"
#include "edge/caddy_edge.hpp"
#include "edge/install.hpp"
#include "integration/edge/edge_support.hpp"
#include "qv/crypto.hpp"
#include "runtime/download.hpp"
#include "support/temp_dir.hpp"
#include "unit/shared/http_fixture.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <thread>

namespace qv::edge {
namespace {

namespace fs = std::filesystem;
using test::readAll;

// Sources stay at their default, and the port and key are fixed values, since no test here reaches
// a dashboard.
StartRequest request(const fs::path& dataDir, std::string host = "dash.example.test") {
  return {.hostName = std::move(host),
          .dataDir = dataDir,
          .dashboardPort = 18741,
          .edgeKey = std::string(64, 'e')};
}

// The request is taken by value and so lives in the coroutine's frame, while the client is a
// reference and must outlive the call.
awaitable<std::unique_ptr<Handle>> start(StartRequest req, http::HttpClient& client) {
  auto handle = co_await startCaddyEdge(std::move(req), client, QV_BINARY);
  co_return handle;
}

// The error message of one start, "" when it started (and is stopped again).
awaitable<std::string> startOnce(StartRequest req, http::HttpClient* client) {
  // Only Error becomes text. Another exception leaves the coroutine and is not mistaken for a
  // refusal.
  try {
    auto worker = co_await start(std::move(req), *client);
    // Stopping here keeps a start that was expected to fail, but did not, from leaving a worker
    // behind.
    co_await worker->stop();
  } catch (const Error& e) {
    co_return e.message();
  }
  co_return "";
}

// Goes straight to the installation, without the checks and the worker of a full start, so the
// tests that use it create tls/ themselves. The pin can be replaced to try archives that this
// build would not accept.
awaitable<std::string> installOnce(fs::path dataDir, http::HttpClient* client, RuntimePin pin = buildPin()) {
  try {
    co_await installRuntime(*client, std::move(dataDir), std::move(pin));
  } catch (const Error& e) {
    co_return e.message();
  }
  co_return "";
}

struct Served {
  std::string body;
  // Atomic because the handler that counts may run on another thread than the test that reads.
  std::atomic<int> requests{0};
};

// A download base on loopback serving `served` as the runtime archive; the body runs meanwhile.
template <class Body>
void withDownloads(Served& served, Body body) {
  // The route holds `served` by reference, so it must outlive the server. `body` is a callable
  // that returns an awaitable<void>.
  http::Router router;
  router.add(http::Verb::get, "/releases/" + std::string(build::kArchiveName),
             [&served](http::Context&) -> awaitable<http::Response> {
               // Counted before the reply goes out, so a download that is refused afterwards still
               // shows as a request.
               ++served.requests;
               co_return http::textResponse(200, served.body, "application/octet-stream");
             });
  // The port is known only once the server listens, so the base URL is set in here, and the body
  // is awaited here while the server still runs.
  qv::test::withServer(std::move(router), {}, [&](unsigned short port) -> awaitable<void> {
    ::setenv("QUORVELIN_TEST_CADDY_BASE", qv::test::urlFor(port, "/releases/").c_str(), 1);
    co_await body();
    ::unsetenv("QUORVELIN_TEST_CADDY_BASE");
  });
}

TEST(EdgeStart, RefusesBeforeAnythingIsDownloaded) {
  crypto::init();
  struct Case {
    const char* host;
    std::string_view message;
  };
  std::vector<Case> cases{
      {"192.168.1.10", kBadHostName}, {"dash", kBadHostName}, {"dash.example.test.", kBadHostName}};
  // this runtime cannot ask for the profile that IP address certificates need
  if (!build::kAcmeProfiles) cases.push_back({"1.2.3.4", kNoIpCertificates});
  for (const auto& c : cases) {
    qv::testing::TempDir dir;
    // The archive on offer is the good one, so a start that got as far as downloading would show
    // in the request count instead of failing for another reason.
    Served served{test::carriedArchive()};
    std::string message;
    withDownloads(served, [&]() -> awaitable<void> {
      http::HttpClient client;
      message = co_await startOnce(request(dir.path(), c.host), &client);
    });
    EXPECT_EQ(message, c.message) << c.host;
    EXPECT_EQ(served.requests.load(), 0) << c.host;
    // The refusal has to come before the data directory is touched: neither tls/ nor a cached
    // archive may appear.
    EXPECT_FALSE(fs::exists(dir.path() / "tls")) << c.host;
    EXPECT_FALSE(fs::exists(dir.path() / build::kArchiveName)) << c.host;
  }
}

// A data directory where tls/ cannot be made: the system's reason, as a message for the user.
TEST(EdgeStart, ATlsFolderThatCannotBeMadeIsReported) {
  qv::testing::TempDir dir;
  // A regular file under that name stops the directory from being made even when the tests run as
  // root, which missing permissions would not.
  test::writeFile(dir.path() / "tls", "a file in the way");
  std::string message;
  Runtime runtime;
  runtime.run([&]() -> awaitable<int> {
    http::HttpClient client;
    message = co_await startOnce(request(dir.path()), &client);
    co_return 0;
  });
  // Only the start of the system's reason is compared, not the error number or its wording.
  EXPECT_NE(message.find("(os error"), std::string::npos) << message;
  EXPECT_FALSE(fs::exists(dir.path() / build::kArchiveName));
}

TEST(EdgeRuntime, ComesFromAVerifiedArchive) {
  crypto::init();
  const std::string archive = test::carriedArchive();
  // The cases below take this archive as the good one, so a mismatch ends the test here instead of
  // failing them with misleading messages.
  ASSERT_EQ(crypto::sha256Hex(archive), build::kArchiveSha256)
      << "the build records the carried archive's digest";
  struct Case {
    const char* name;
    std::optional<std::string> cached;  // the archive already in the data directory
    std::string served;
    std::string_view message;
    int requests;
  };
  // The request count tells the paths apart. A corrupt cached file costs one download, which
  // replaces it. The extra "x" changes the digest, so that archive is fetched once and then
  // refused. A good cached archive leads to no request.
  const Case cases[] = {
      {"a corrupt cached archive is replaced", std::string("not an archive"), archive, "", 1},
      {"a download with another digest is refused", std::nullopt, archive + "x", runtime::kDownloadCorrupt,
       1},
      {"a good cached archive is used as it is", archive, "", "", 0},
  };
  for (const auto& c : cases) {
    qv::testing::TempDir dir;
    fs::create_directories(dir.path() / "tls");
    // The cached archive lies in the data directory itself, while the program unpacked from it
    // goes to tls/.
    if (c.cached) test::writeFile(dir.path() / build::kArchiveName, *c.cached);
    Served served{c.served};
    std::string message;
    withDownloads(served, [&]() -> awaitable<void> {
      http::HttpClient client;
      message = co_await installOnce(dir.path(), &client);
    });
    EXPECT_EQ(message, c.message) << c.name;
    EXPECT_EQ(served.requests.load(), c.requests) << c.name;
    // An empty expected message stands for success, so the program must exist in exactly those
    // cases.
    EXPECT_EQ(fs::exists(dir.path() / "tls" / programName()), c.message.empty()) << c.name;
    if (c.message.empty()) {
      // After a success the data directory holds the good archive, also where a corrupt one lay
      // before.
      EXPECT_EQ(readAll(dir.path() / build::kArchiveName), archive) << c.name;
    }
    EXPECT_FALSE(fs::exists(dir.path() / "tls" / "incoming" / programName())) << c.name;
  }
}

TEST(EdgeRuntime, TheCarriedArchiveNeedsNoDownload) {
  if (!build::kCarried) GTEST_SKIP() << "this build carries no runtime";
  crypto::init();
  qv::testing::TempDir dir;
  fs::create_directories(dir.path() / "tls");
  // A success gives an empty message, so this starting value shows when the coroutine never got
  // that far.
  std::string message = "not run";
  Runtime runtime;
  runtime.run([&]() -> awaitable<int> {
    http::HttpClient client;
    message = co_await installOnce(dir.path(), &client);
    co_return 0;
  });
  EXPECT_EQ(message, "");
  // The carried archive is also written to the data directory, byte for byte, where a later
  // installation finds it as the cached one.
  EXPECT_EQ(readAll(dir.path() / build::kArchiveName), test::carriedArchive());
  EXPECT_TRUE(fs::exists(dir.path() / "tls" / "caddy"));
}

// A build that pins no archive for its system refuses the edge; a carried archive that does not
// match its pin is never unpacked.
TEST(EdgeRuntime, OnlyAPinnedArchiveIsInstalled) {
  if (!build::kCarried) GTEST_SKIP() << "this build carries no runtime";
  crypto::init();
  struct Case {
    RuntimePin pin;
    std::string_view message;
  };
  // Both pins keep the build's archive name, so the different messages come from the digest field
  // alone.
  const Case cases[] = {
      {{std::string(build::kArchiveName), "", true}, kNoPinnedRuntime},
      {{std::string(build::kArchiveName), std::string(64, '0'), true}, runtime::kDownloadCorrupt},
  };
  for (const auto& c : cases) {
    qv::testing::TempDir dir;
    fs::create_directories(dir.path() / "tls");
    std::string message;
    Runtime runtime;
    runtime.run([&]() -> awaitable<int> {
      http::HttpClient client;
      message = co_await installOnce(dir.path(), &client, c.pin);
      co_return 0;
    });
    EXPECT_EQ(message, c.message);
    EXPECT_FALSE(fs::exists(dir.path() / "tls" / "caddy"));
    // The refused archive must not stay in the data directory, where the next installation would
    // look for it.
    EXPECT_FALSE(fs::exists(dir.path() / build::kArchiveName));
  }
}

// tar not found, or failing: the runtime is not unpacked (the archive itself is good).
TEST(EdgeRuntime, ATarThatCannotUnpackIsReported) {
  crypto::init();
  const char* path = std::getenv("PATH");
  // Copied into a string because the pointer from getenv may no longer be valid once setenv has
  // changed PATH.
  const std::string saved = path ? path : "";
  // The first entry writes no file, so PATH names a directory without any tar. The second puts a
  // tar there that prints to stderr and exits with 2. Both must end in the same message.
  for (const char* tar : {"", "#!/bin/sh\necho 'tar: broken' >&2\nexit 2\n"}) {
    qv::testing::TempDir dir, bin;
    fs::create_directories(dir.path() / "tls");
    // With the good archive already cached, the digest check passes and no download is needed,
    // which leaves the unpacking as the step that fails.
    test::writeFile(dir.path() / build::kArchiveName, test::carriedArchive());
    if (*tar) test::writeProgram(bin.path() / "tar", tar);
    ::setenv("PATH", bin.path().c_str(), 1);
    std::string message;
    Runtime runtime;
    runtime.run([&]() -> awaitable<int> {
      http::HttpClient client;
      message = co_await installOnce(dir.path(), &client);
      co_return 0;
    });
    ::setenv("PATH", saved.c_str(), 1);
    EXPECT_EQ(message, kUnpackFailed) << (*tar ? "failing tar" : "no tar");
    EXPECT_FALSE(fs::exists(dir.path() / "tls" / "caddy"));
  }
}

// Signal 0 delivers nothing and only asks whether the process exists. A missing or empty file
// counts as not alive, and a process that has ended but is not yet reaped still counts as alive.
bool alive(const fs::path& pidFile) {
  const std::string text = readAll(pidFile);
  return !text.empty() && ::kill(std::stoi(text), 0) == 0;
}

// Sleeps on the calling thread, also when called from a coroutine, so done() must not depend on
// work queued for that same thread.
bool within(std::chrono::milliseconds limit, const std::function<bool()>& done) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

// A stand-in Caddy that records its own and its worker's process ids, then waits.
const char* kWaitingServer =
    "#!/bin/sh\nd=$(dirname \"$0\")\necho $PPID > \"$d/worker.pid\"\necho $$ > \"$d/server.pid.part\"\n"
    "mv \"$d/server.pid.part\" \"$d/server.pid\"\nexec sleep 1000\n";

TEST(EdgeWorker, StartsStopsAndStartsAgainWithTheSameRuntime) {
  qv::testing::TempDir dir;
  const fs::path tls = dir.path() / "tls";
  fs::create_directories(tls);
  test::writeProgram(tls / "caddy", kWaitingServer);
  // A replaced file would have a new inode and one rewritten in place a new modification time, so
  // the test compares both at the end.
  struct stat before {};
  ::stat((tls / "caddy").c_str(), &before);
  std::vector<std::string> configs;
  // Each flag starts at the value that fails its check, so a coroutine that never reaches the
  // assignments cannot pass.
  bool exitedEarly = true, exitedAfterStop = false, serverGone = false;
  Runtime runtime;
  runtime.run([&]() -> awaitable<int> {
    http::HttpClient client;
    // Two different host names show that each start writes a new caddy.json even though the
    // program is reused.
    for (const char* host : {"dash.example.test", "other.example.test"}) {
      auto worker = co_await start(request(dir.path(), host), client);
      exitedEarly = worker->hasExited();
      configs.push_back(readAll(tls / "caddy.json"));
      // The script moves server.pid into place once it is written, so a file that exists holds a
      // whole number. Its exec keeps that process id for the sleep.
      within(std::chrono::seconds(5), [&] { return fs::exists(tls / "server.pid"); });
      co_await worker->stop();
      exitedAfterStop = worker->hasExited();
      // Checked once, without polling: the server has to be gone by the time stop() returns.
      serverGone = !alive(tls / "server.pid");
      // Without this, the next round's wait would be satisfied by the old file before the new
      // server had written its own.
      fs::remove(tls / "server.pid");
    }
    co_return 0;
  });
  EXPECT_FALSE(exitedEarly);
  EXPECT_TRUE(exitedAfterStop);
  EXPECT_TRUE(serverGone);
  ASSERT_EQ(configs.size(), 2u);
  EXPECT_NE(configs[0].find("\"subjects\":[\"dash.example.test\"]"), std::string::npos);
  EXPECT_NE(configs[1].find("\"subjects\":[\"other.example.test\"]"), std::string::npos);
  struct stat after {};
  ::stat((tls / "caddy").c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino) << "the second start reuses tls/caddy";
  EXPECT_EQ(before.st_mtime, after.st_mtime);
}

// The check comes 250 ms after the start: on a loaded machine the worker itself may take longer
// to get going, so a start that passes must then see its worker end by itself, and one of
// twenty attempts must be caught by the check.
TEST(EdgeWorker, AServerThatEndsAtOnceFailsTheStart) {
  qv::testing::TempDir dir;
  fs::create_directories(dir.path() / "tls");
  test::writeProgram(dir.path() / "tls" / "caddy", "#!/bin/sh\nexit 1\n");
  std::vector<std::string> outcomes;
  Runtime runtime;
  runtime.run([&]() -> awaitable<int> {
    http::HttpClient client;
    // Ends at the first start that the check catches. With two outcomes of "ended later" and then
    // kStartFailed, it stops after three attempts and the last entry is the one tested below.
    for (int attempt = 0; attempt < 20 && (outcomes.empty() || outcomes.back() != kStartFailed); ++attempt) {
      try {
        auto worker = co_await start(request(dir.path()), client);
        // The start passed its check, so the worker now has to notice by itself that its server
        // has ended. "kept running" is the outcome that the final loop rejects.
        outcomes.push_back(within(std::chrono::seconds(5), [&] { return worker->hasExited(); })
                               ? "ended later"
                               : "kept running");
        // The worker has normally ended by now, so stop() has to return for one that is already
        // gone too.
        co_await worker->stop();
      } catch (const Error& e) {
        outcomes.push_back(e.message());
      }
    }
    co_return 0;
  });
  ASSERT_FALSE(outcomes.empty());
  EXPECT_EQ(outcomes.back(), kStartFailed);
  for (const auto& o : outcomes) EXPECT_TRUE(o == kStartFailed || o == "ended later") << o;
}

// A killed worker shows as exited, and its server does not outlive it.
TEST(EdgeWorker, AKilledWorkerIsNoticedAndLeavesNoServer) {
  qv::testing::TempDir dir;
  const fs::path tls = dir.path() / "tls";
  fs::create_directories(tls);
  test::writeProgram(tls / "caddy", kWaitingServer);
  bool noticed = false, serverGone = false;
  Runtime runtime;
  runtime.run([&]() -> awaitable<int> {
    http::HttpClient client;
    auto worker = co_await start(request(dir.path()), client);
    // The script writes worker.pid before server.pid, so once this file exists the other can be
    // read for the kill below.
    EXPECT_TRUE(within(std::chrono::seconds(5), [&] { return fs::exists(tls / "server.pid"); }));
    EXPECT_FALSE(worker->hasExited());
    ::kill(std::stoi(readAll(tls / "worker.pid")), SIGKILL);
    // SIGKILL gives the worker no chance to clean up, so the server has to end without its help.
    // It may do so a little after the worker, hence a separate wait for each.
    noticed = within(std::chrono::seconds(5), [&] { return worker->hasExited(); });
    serverGone = within(std::chrono::seconds(5), [&] { return !alive(tls / "server.pid"); });
    co_await worker->stop();
    co_return 0;
  });
  EXPECT_TRUE(noticed);
  EXPECT_TRUE(serverGone);
}

}  // namespace
}  // namespace qv::edge
