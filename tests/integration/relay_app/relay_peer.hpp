// The relay as its installations meet it: a quorvelin-relay process on a temporary data
// directory, and a stand-in for an installation that pairs, binds, keeps one control WebSocket
// per slot and serves the flows it is told to open to a local TCP or UDP service.
#pragma once

#include "qv/http_client.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio.hpp>
#include <boost/json.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qv::relaytest {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;

struct Run {
  int code = -1;
  std::string out, err;
};

class RelayProcess {
 public:
  // `extra` is added to the serve command line; the port range is the process's own.
  explicit RelayProcess(std::vector<std::string> extra = {}, bool start = true);
  ~RelayProcess();
  const fs::path& dataDir() const { return data_; }
  std::uint16_t port() const { return port_; }
  std::string origin() const;  // http://127.0.0.1:<port>/ (https with TLS)
  int firstPort() const { return first_; }
  int lastPort() const { return first_ + 19; }
  int pid() const { return pid_; }
  std::string log() const;

  void start();
  // SIGTERM and the exit code.
  int stop();
  void kill();
  // A command of the relay on this data directory (`account add NAME`, ...).
  Run command(std::vector<std::string> args) const;
  // Adds an account and returns its password.
  std::string addAccount(const std::string& name) const;
  void setTls(bool tls) { tls_ = tls; }

 private:
  qv::testing::TempDir root_;
  fs::path data_;
  std::uint16_t port_;
  int first_;
  std::vector<std::string> extra_;
  bool tls_ = false;
  int pid_ = -1;
};

std::uint16_t freeTcpPort();
// A block of `count` consecutive ports that are free now (TCP and UDP).
int freePortBlock(int count);

struct HttpReply {
  unsigned status = 0;
  std::string body;
  http::ClientResponse raw;
  boost::json::object json() const { return boost::json::parse(body).as_object(); }
};

// name=value&... with every value percent-encoded, for forms and query strings.
std::string formEncode(const std::vector<std::pair<std::string, std::string>>& fields);

// One blocking HTTP request.
HttpReply request(http::ClientRequest req);

// A browser's session on the relay's site.
class Browser {
 public:
  explicit Browser(std::string origin) : origin_(std::move(origin)) {}
  HttpReply get(const std::string& path);
  HttpReply postForm(const std::string& path, std::vector<std::pair<std::string, std::string>> fields,
                     std::optional<std::string> originHeader = std::nullopt);
  HttpReply login(const std::string& name, const std::string& password);
  // The csrf form token of the last page read.
  std::string csrf() const;
  bool signedIn() const { return !cookie_.empty(); }

 private:
  std::string origin_;
  std::string cookie_;
  std::string lastPage_;
};

// An installation: its proxy key, account requests, and slots.
class Installation {
 public:
  explicit Installation(std::string origin, std::string key = {});
  ~Installation();
  const std::string& key() const { return key_; }
  std::string id() const;  // SHA-256 of the key
  HttpReply connection(const std::string& action);
  HttpReply binding();
  // Pairs through the site: asks for a code and enters it signed in as `browser`.
  void pairWith(Browser& browser);

  struct SlotOptions {
    std::string protocol = "tcp";
    std::uint16_t target = 0;                // the local service's port
    bool serveFlows = true;                  // otherwise announced flow ids are only collected
    std::chrono::milliseconds backoff = 8s;  // after an attempt ends
  };
  void startSlot(int slot, SlotOptions options);
  void stopSlot(int slot);
  // The public address the gateway announced for the slot's current connection; waits for it.
  std::optional<std::pair<std::string, int>> address(int slot, std::chrono::milliseconds wait = 10s);
  // Flow ids announced to a slot that does not serve flows; waits for the next one.
  std::optional<std::string> nextOpen(int slot, std::chrono::milliseconds wait = 10s);
  int attempts(int slot);     // control connections opened so far
  int flowsOpened(int slot);  // flows this slot has opened
  std::string lastFailure(int slot);
  std::string gatewayWs() const;  // the gateway as ws:// or wss://, ending in "/"

  struct State;

 private:
  std::string origin_;
  std::string key_;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

// Opens a flow WebSocket for `id` (blocking); nullptr with the reason when refused.
struct FlowSocket {
  std::unique_ptr<http::WebSocketClient> ws;
  std::string failure;
};
FlowSocket openFlow(const std::string& gatewayWs, const std::string& id);
// The installation's side of one flow: the WebSocket at `gatewayWs` + "v1/flow" joined to the
// local service on 127.0.0.1:`target`, until either ends.
asio::awaitable<void> serveFlow(std::string gatewayWs, std::string id, std::string protocol,
                                std::uint16_t target);
asio::awaitable<void> sendBinary(http::WebSocketClient* ws, std::size_t bytes);  // `bytes` of 'q'
asio::awaitable<std::optional<std::string>> readMessage(http::WebSocketClient* ws);
// Opens a control WebSocket at `url` with `key` and closes it: "accepted", or the refusal.
std::string controlOutcome(const std::string& url, const std::string& key);

// The context of runBlocking: it lives as long as the test program, so what a call made on it
// (a flow's WebSocket) can be used by the next call.
asio::io_context& blockingContext();

// Runs `op` on the blocking context in this thread until it ends.
template <class T>
T runBlocking(asio::awaitable<T> op) {
  auto& io = blockingContext();
  io.restart();
  auto future = asio::co_spawn(io, std::move(op), asio::use_future);
  io.run();
  return future.get();
}

// Services the flows reach: a TCP echo (optionally speaking first) and a UDP echo.
class EchoService {
 public:
  enum class Kind { tcpEcho, tcpBanner, udpEcho };
  explicit EchoService(Kind kind);
  ~EchoService();
  std::uint16_t port() const { return port_; }
  int accepted() const { return accepted_.load(); }

 private:
  asio::io_context io_;
  std::optional<asio::ip::tcp::acceptor> tcp_;
  std::optional<asio::ip::udp::socket> udp_;
  std::uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

}  // namespace qv::relaytest
