// The clone step of a Git deployment with the real git against a loopback server that reads the
// request and never answers: the token travels as the extra header, and the time limit ends git
// and everything it started.
#include "backups/deploy.hpp"
#include "qv/async.hpp"
#include "qv/crypto.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

namespace qv::agent::backups {
namespace {

namespace fs = std::filesystem;
using asio::ip::tcp;

// Runs its io_context on a thread of its own, so it can take requests while the test thread waits
// for the clone. received_ is filled by that thread and read by the test, hence the mutex;
// connections_ is touched only by handlers on the server thread.
class StallingServer {
 public:
  StallingServer() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    // The first accept must be queued before the thread starts, because run() returns at once when
    // it has no work.
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~StallingServer() {
    // An accept and reads may still be pending, so without stop() run() would go on and join()
    // would hang.
    io_.stop();
    thread_.join();
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  std::string received() {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  struct Connection {
    tcp::socket socket;
    std::array<char, 4096> buffer{};
  };
  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
      if (ec) return;
      // Held by pointer because the pending read refers to the Connection and its buffer, which
      // must stay put when the vector grows.
      connections_.push_back(std::make_unique<Connection>(Connection{std::move(socket)}));
      read(*connections_.back());
      accept();
    });
  }
  void read(Connection& c) {
    c.socket.async_read_some(asio::buffer(c.buffer), [this, &c](boost::system::error_code ec, std::size_t n) {
      if (ec) return;
      {
        std::lock_guard lock(mutex_);
        received_.append(c.buffer.data(), n);
      }
      read(c);
    });
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::vector<std::unique_ptr<Connection>> connections_;
  std::mutex mutex_;
  std::string received_;
  std::thread thread_;
};

// Leaves *failure empty when the clone succeeds; exceptions other than Error pass through to the
// caller.
awaitable<int> tryClone(const GitDeployRequest* request, fs::path dir, std::chrono::seconds limit,
                        std::string* failure) {
  try {
    co_await cloneRepository(*request, dir, limit);
  } catch (const Error& e) {
    *failure = e.message();
  }
  co_return 0;
}

// Processes whose command line mentions `text`.
int processesMentioning(const std::string& text) {
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    // A process that has ended since the listing, or an entry without a cmdline file, reads as an
    // empty string and is not counted.
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::string cmdline((std::istreambuf_iterator<char>(in)), {});
    if (cmdline.find(text) != std::string::npos) ++count;
  }
  return count;
}

TEST(GitClone, TheTokenIsAHeaderAndTheTimeLimitEndsGit) {
  StallingServer server;
  qv::testing::TempDir home;
  std::ofstream(home.path() / "gitconfig")
      << "[url \"http://127.0.0.1:" << server.port() << "/\"]\n\tinsteadOf = https://github.com/\n";
  ::setenv("GIT_CONFIG_GLOBAL", (home.path() / "gitconfig").c_str(), 1);
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);

  const GitDeployRequest request{"https://github.com/owner/site", "main", "/data", "tok3n-value-1234"};
  const fs::path dir = home.path() / "clone";
  std::string failure;
  const auto started = std::chrono::steady_clock::now();
  Runtime runtime;
  runtime.run([&] { return tryClone(&request, dir, std::chrono::seconds(2), &failure); });
  const auto took = std::chrono::steady_clock::now() - started;
  ::unsetenv("GIT_CONFIG_GLOBAL");
  ::unsetenv("GIT_CONFIG_NOSYSTEM");

  EXPECT_EQ(failure, "git clone failed — check the repo URL and branch. timed out after 2 seconds");
  // Leaves slack for a slow machine but still catches a git that ignores the two-second limit.
  EXPECT_LT(took, std::chrono::seconds(15));
  const std::string head = server.received();
  EXPECT_NE(head.find("GET /owner/site/info/refs?service=git-upload-pack"), std::string::npos) << head;
  const std::string credentials = "x-access-token:tok3n-value-1234";
  const std::vector<std::uint8_t> bytes(credentials.begin(), credentials.end());
  EXPECT_NE(head.find("Authorization: Basic " + crypto::base64(bytes)), std::string::npos) << head;
  // The clone directory is one of git's arguments, so it picks out the processes of this test.
  EXPECT_EQ(processesMentioning(dir.string()), 0) << "git or a helper outlived the limit";
}

}  // namespace
}  // namespace qv::agent::backups
