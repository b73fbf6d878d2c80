// The edge with the Caddy this build carries, against Debian's pebble (an ACME test CA) and
// pebble-challtestsrv answering DNS for every name with 127.0.0.1. Every connection, pebble's
// TLS-ALPN validation included, reaches Caddy through the port forwarder with its PROXY line, as
// a published dashboard's would; the dashboard behind it is a real controller.
#include "integration/edge/pebble.hpp"
#include "edge/caddy_edge.hpp"
#include "integration/edge/edge_support.hpp"
#include "integration/harness.hpp"
#include "integration/relay/relay_fixture.hpp"
#include "qv/crypto.hpp"
#include "qv/http_client.hpp"
#include "qv/process.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <future>
#include <thread>

namespace qv::edge {
namespace {

namespace fs = std::filesystem;
namespace ip = boost::asio::ip;
using qv::test::freePort;

constexpr const char* kName = "dash.example.test";

template <class T>
T await(awaitable<T> op) {
  std::optional<T> out;
  Runtime runtime;
  runtime.run([&]() -> awaitable<int> {
    out = co_await std::move(op);
    co_return 0;
  });
  return std::move(*out);
}

// The dashboard publication's forwarder: the front port to the edge, with the PROXY line.
class Forwarder {
 public:
  explicit Forwarder(std::uint16_t port) {
    relay::TcpSettings settings{.listener = ip::tcp::acceptor(io_.io(), {ip::address_v4::loopback(), port}),
                                .targetPort = kEdgePort,
                                .proxyLine = true,
                                .cancel = cancel_};
    done_ = boost::asio::co_spawn(io_.io(), relay::forwardTcp(std::move(settings)), boost::asio::use_future);
  }
  ~Forwarder() {
    cancel_->cancel();
    done_.wait();
  }

 private:
  qv::testing::IoThreads io_;
  std::shared_ptr<CancelSignal> cancel_ = std::make_shared<CancelSignal>();
  std::future<void> done_;
};

struct Fetched {
  std::string code, body;
};

// A client from `from` (a loopback address) through the forwarder, trusting pebble's root.
Fetched fetch(const std::string& from, std::uint16_t front, const fs::path& root, const std::string& path,
              std::vector<std::string> extra = {}) {
  std::vector<std::string> words{
      "curl",        "-sS",
      "--max-time",  "10",
      "--interface", from,
      "--resolve",   std::string(kName) + ":" + std::to_string(front) + ":127.0.0.1",
      "--cacert",    root.string(),
      "-w",          "\n%{http_code}"};
  words.insert(words.end(), extra.begin(), extra.end());
  words.push_back("https://" + std::string(kName) + ":" + std::to_string(front) + path);
  const auto r = test::run(words);
  const auto cut = r.out.rfind('\n');
  if (cut == std::string::npos) return {"", r.err};
  return {r.out.substr(cut + 1), r.out.substr(0, cut)};
}

class SeamSettings {
 public:
  explicit SeamSettings(const test::Pebble& pebble) {
    ::setenv("QUORVELIN_TEST_ACME_DIRECTORY", pebble.directory().c_str(), 1);
    ::setenv("QUORVELIN_TEST_TRUST_ROOTS", pebble.trust().c_str(), 1);
  }
  ~SeamSettings() {
    ::unsetenv("QUORVELIN_TEST_ACME_DIRECTORY");
    ::unsetenv("QUORVELIN_TEST_TRUST_ROOTS");
  }
};

awaitable<std::unique_ptr<Handle>> startEdge(StartRequest request) {
  http::HttpClient client;
  auto handle = co_await startCaddyEdge(std::move(request), client, QV_BINARY);
  co_return handle;
}

awaitable<bool> stopEdge(Handle* handle) {
  co_await handle->stop();
  co_return handle->hasExited();
}

bool trusted() {
  return await(probeCertificate(kName));
}

TEST(EdgeWithPebble, ServesTheDashboardWithATrustedCertificate) {
  crypto::init();
  const std::uint16_t front = freePort();
  test::Pebble pebble({.validationPort = front});
  ASSERT_TRUE(pebble.up()) << pebble.log();
  SeamSettings seams(pebble);
  Forwarder forwarder(front);
  qv::test::Controller dashboard;
  dashboard.createOwner("owner", "correct horse battery");
  const StartRequest request{.hostName = kName,
                             .sources = {*relay::Cidr::parse("127.0.0.2")},
                             .dataDir = dashboard.dir(),
                             .dashboardPort = dashboard.port(),
                             .edgeKey = test::readAll(dashboard.dir() / "edge.key")};
  const fs::path tls = dashboard.dir() / "tls";
  EXPECT_FALSE(trusted()) << "nothing serves yet";

  auto edge = await(startEdge(request));
  ASSERT_TRUE(test::within(std::chrono::seconds(90), trusted))
      << test::readAll(tls / "https.log") << pebble.log();
  const std::string log = test::readAll(tls / "https.log");
  EXPECT_NE(log.find("tls-alpn-01"), std::string::npos) << log;
  // Caddy's copy of its configuration (with the edge key) stays below tls/.
  EXPECT_NE(test::readAll(tls / "config" / "caddy" / "autosave.json").find(request.edgeKey),
            std::string::npos);

  // An allowed client signs in through the edge; the dashboard knows it came through the edge.
  const auto login = fetch("127.0.0.2", front, pebble.root(), "/api/login",
                           {"-H", "Content-Type: application/json", "-H", "Origin: https://dash.example.test",
                            "--data", R"({"username":"owner","password":"correct horse battery"})"});
  ASSERT_EQ(login.code, "200") << login.body;
  const std::string token(boost::json::parse(login.body).at("token").as_string());
  const auto overview =
      fetch("127.0.0.2", front, pebble.root(), "/api/overview", {"-H", "Authorization: Bearer " + token});
  EXPECT_EQ(overview.code, "200") << overview.body;
  const std::string proof = "/instance/" + std::string(64, 'a');
  EXPECT_EQ(dashboard.get(proof).status, 200u);
  EXPECT_EQ(fetch("127.0.0.2", front, pebble.root(), proof).code, "403")
      << "the edge headers reach the dashboard";
  // A client outside the sources gets Caddy's own empty 403.
  EXPECT_EQ(fetch("127.0.0.3", front, pebble.root(), "/api/overview").code + "|" +
                fetch("127.0.0.3", front, pebble.root(), "/api/overview").body,
            "403|");

  // A second start reuses the runtime and the certificate, with a new configuration.
  EXPECT_TRUE(await(stopEdge(edge.get())));
  fs::remove(tls / "caddy.json");
  const auto program = fs::last_write_time(tls / "caddy");
  edge = await(startEdge(request));
  EXPECT_TRUE(fs::exists(tls / "caddy.json"));
  EXPECT_EQ(fs::last_write_time(tls / "caddy"), program);
  EXPECT_TRUE(test::within(std::chrono::seconds(10), trusted));
  EXPECT_TRUE(await(stopEdge(edge.get())));
  EXPECT_FALSE(trusted());

  // Caddy that cannot bind its port ends at once, and says why in tls/https.log. A loaded
  // machine may let the 250 ms check pass first; the worker must then end by itself.
  boost::asio::io_context io;
  ip::tcp::acceptor taken(io, {ip::address_v4::loopback(), kEdgePort});
  std::string message;
  for (int attempt = 0; attempt < 3 && message.empty(); ++attempt) {
    try {
      edge = await(startEdge(request));
      EXPECT_TRUE(test::within(std::chrono::seconds(5), [&] { return edge->hasExited(); }));
      await(stopEdge(edge.get()));
    } catch (const Error& e) {
      message = e.message();
    }
  }
  EXPECT_EQ(message, kStartFailed);
  EXPECT_NE(test::readAll(tls / "https.log").find("address already in use"), std::string::npos);
}

}  // namespace
}  // namespace qv::edge
