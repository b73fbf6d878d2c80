// The two ends around the controller's statistics relay (stream.sh):
//   engine <credential file> <samples per second>   the workload port's statistics streams,
//       behind the agent's own token check; prints the streams it served when stopped
//   viewers <dashboard port> <token> <projects file> <viewers per project> <seconds>
//       that many dashboards per project; prints the samples they received
#include "qv/agent_protocol.hpp"
#include "qv/async.hpp"
#include "qv/crypto.hpp"
#include "qv/deadline.hpp"
#include "qv/http_client.hpp"
#include "qv/http_server.hpp"

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

using namespace qv;
using tcp = asio::ip::tcp;

// Measures a statistics relay by counting at both ends. In engine mode a local server sends
// samples at a fixed interval on each WebSocket whose token verifies; in viewers mode a set of
// clients reads streams until their time is up. Each mode prints its own counter once, at the end,
// and the counters are atomic so the coroutines need no lock. The coroutines hold the
// configuration by raw pointer, so main keeps it on its stack until runtime.run returns.
std::atomic<long> gStreams{0};
std::atomic<long> gSamples{0};

std::int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct EngineConfig {
  std::string credential;
  std::chrono::microseconds interval;
};

// A sample the size and shape of the agent's.
std::string sample(long n) {
  // Adding n makes successive samples of a stream differ. The timestamp is in milliseconds but
  // moves in whole seconds, since it is nowSeconds() times 1000.
  return R"({"cpu":1.25,"memUsed":)" + std::to_string(52428800 + n) +
         R"(,"memLimit":134217728,"netRx":12345678,"netTx":2345678,"blkRead":3456789,"blkWrite":456789,"ts":)" +
         std::to_string(nowSeconds() * 1000) + "}";
}

awaitable<void> stats(const EngineConfig* config, http::WebSocket& ws, http::Context& ctx) {
  const std::string_view target(ctx.request.target().data(), ctx.request.target().size());
  // In "/ws/stats?token=abc" the match is at 9 and the token starts at 9 + 7 = 16. Everything
  // after that is taken as the token, so no other parameter may follow it; without a match the
  // token is empty.
  const auto at = target.find("?token=");
  const std::string token(at == std::string_view::npos ? std::string_view{} : target.substr(at + 7));
  // A refused token returns before the counter moves, so gStreams holds accepted streams only.
  if (!agent_protocol::verifyStreamToken(config->credential, token, "stats", nowSeconds())) co_return;
  ++gStreams;
  // The loop has no exit of its own: a stream ends when the write or the sleep throws, or when the
  // coroutine is destroyed.
  for (long n = 0;; ++n) {
    co_await ws.writeText(sample(n));
    // The pause comes on top of the time the write took, so the real rate lies slightly below the
    // requested one.
    co_await sleepFor(config->interval);
  }
}

awaitable<http::Response> identity(const EngineConfig* config, http::Context& ctx) {
  co_return http::textResponse(200, agent_protocol::identityProof(config->credential, ctx.param("nonce")));
}

awaitable<int> engine(const EngineConfig* config) {
  auto ex = co_await asio::this_coro::executor;
  http::Router router;
  router.add(http::Verb::get, "/local/identity/{nonce}",
             [config](http::Context& ctx) { return identity(config, ctx); });
  router.addWebSocket("/ws/stats",
                      [config](http::WebSocket& ws, http::Context& ctx) { return stats(config, ws, ctx); });
  http::Server server(std::move(router), {});
  tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 18742});
  const int code = co_await http::serveUntilSignalled(server, std::move(acceptor), std::chrono::seconds(1));
  // A running total, never lowered when a stream closes, so a viewer that reconnects is counted
  // again.
  std::cout << gStreams.load() << std::endl;
  co_return code;
}

struct ViewerConfig {
  std::uint16_t port;
  std::string token;
  std::chrono::seconds length;
};

// The project name is copied into the coroutine frame, while client belongs to viewers, which must
// not return before the last viewer has finished.
awaitable<void> viewer(const ViewerConfig* config, std::string project, http::HttpClient* client) {
  auto ws = co_await client->connectWebSocket("ws://127.0.0.1:" + std::to_string(config->port) +
                                              "/api/stream/" + project + "/stats");
  co_await ws->writeText(config->token);
  // Set after connecting and sending the token, so a slow connection does not shorten the counted
  // period.
  const auto until = std::chrono::steady_clock::now() + config->length;
  for (;;) {
    // Recomputed for each read so that the whole loop, not each read, is bounded: with a length of
    // 10 s, a read begun after 9.7 s may wait only 300 ms.
    const auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    auto got = co_await withinLimit(ws->read(), left);
    if (!got || !*got) break;
    ++gSamples;
  }
  co_await ws->close();
}

// Completion handler of each viewer. It reports an exception but signals the channel either way,
// because viewers waits for one signal per viewer and a failure without one would leave it waiting
// forever.
struct Done {
  std::shared_ptr<asio::experimental::concurrent_channel<void(boost::system::error_code)>> left;
  void operator()(const std::exception_ptr& e) const {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& failure) {
        std::cerr << "viewer: " << failure.what() << "\n";
      }
    }
    left->try_send(boost::system::error_code{});
  }
};

awaitable<int> viewers(const ViewerConfig* config, std::vector<std::string> projects, int perProject) {
  auto ex = co_await asio::this_coro::executor;
  http::HttpClient client;
  // Also the channel's capacity: 3 projects with 4 viewers each give 12 slots, so the try_send in
  // Done has room even if all viewers end before the first receive.
  const std::size_t total = projects.size() * static_cast<std::size_t>(perProject);
  auto left =
      std::make_shared<asio::experimental::concurrent_channel<void(boost::system::error_code)>>(ex, total);
  for (const auto& project : projects) {
    for (int i = 0; i < perProject; ++i) asio::co_spawn(ex, viewer(config, project, &client), Done{left});
  }
  for (std::size_t i = 0; i < total; ++i) {
    auto [ec] = co_await left->async_receive(asio::as_tuple(use_awaitable));
    (void)ec;
  }
  std::cout << gSamples.load() << std::endl;
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  crypto::init();
  Runtime runtime;
  if (args.size() == 3 && args[0] == "engine") {
    std::ifstream file(args[1]);
    EngineConfig config;
    std::getline(file, config.credential);
    // Turns a rate into a gap: 4 samples per second become 250000 µs, 0.5 become 2000000 µs.
    config.interval = std::chrono::microseconds(static_cast<long>(1e6 / std::stod(args[2])));
    return runtime.run([&config] { return engine(&config); });
  }
  if (args.size() == 6 && args[0] == "viewers") {
    ViewerConfig config{static_cast<std::uint16_t>(std::stoi(args[1])), args[2],
                        std::chrono::seconds(std::stoi(args[5]))};
    std::vector<std::string> projects;
    std::ifstream file(args[3]);
    for (std::string line; std::getline(file, line);)
      if (!line.empty()) projects.push_back(line);
    const int perProject = std::stoi(args[4]);
    return runtime.run([&config, projects, perProject] { return viewers(&config, projects, perProject); });
  }
  std::cerr << "usage: stream_probe engine <credential file> <rate> | viewers <port> <token> <projects file> "
               "<per project> <seconds>\n";
  return 2;
}
