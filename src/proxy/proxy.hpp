// The hosted relay from the installation's side: the link to an account on the account
// service, the proxy rules and their slots, one control WebSocket per slot to the relay gateway,
// and the flows the gateway asks for, each joined to a local TCP or UDP port.
#pragma once

#include "qv/async.hpp"
#include "qv/http_client.hpp"
#include "qv/http_server.hpp"

#include <boost/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qv::store {
class Database;
}

namespace qv::proxy {

inline constexpr std::string_view kBadOrigin = "Proxy needs an HTTPS origin or a loopback test server.";
inline constexpr std::string_view kNotConfigured = "The relay service is not configured for this build.";
inline constexpr std::string_view kUnavailable = "Quorvelin account service is unavailable.";
inline constexpr std::string_view kUnknownAction = "Unknown connection action.";
inline constexpr std::string_view kUpdateFailed = "Could not update the connection. Refresh and try again.";
inline constexpr std::string_view kChooseProtocol = "Choose TCP or UDP.";
inline constexpr std::string_view kReservedPort = "Choose an unreserved local service port above 1023.";
inline constexpr std::string_view kNoProjectPort = "Select an existing project port.";
inline constexpr std::string_view kRefreshFirst = "Refresh your Quorvelin account connection first.";
inline constexpr std::string_view kDuplicate = "This port already has a proxy.";
inline constexpr std::string_view kSlotsFull = "All 32 relay slots are in use. Remove a proxy first.";
inline constexpr std::string_view kMissingRelay = "Missing relay";
inline constexpr std::string_view kConnectionChanged = "Account connection changed";
inline constexpr std::string_view kInvalidGateway = "Invalid gateway URL";
inline constexpr std::string_view kRelayDisconnected = "Relay disconnected";
inline constexpr const char* kOriginVariable = "QUORVELIN_PROXY_ORIGIN";
inline constexpr int kSlots = 32;

// QUORVELIN_PROXY_ORIGIN as it is now: nullopt when unset or empty; Error(kBadOrigin) when refused.
std::optional<std::string> currentOrigin();
// The origin rules; `allowHttp` admits "http" on 127.0.0.1 or localhost. Returns `url`.
std::string checkOrigin(const std::string& url, bool allowHttp = true);
// `base` joined with `path` ("/v1/flow"), the scheme https made wss and any other ws.
std::string webSocketUrl(const std::string& base, std::string_view path);

// The gateway's time limits and sizes; tests shorten them.
struct Limits {
  std::chrono::milliseconds open{6000};
  std::chrono::milliseconds idle{25000};
  std::chrono::milliseconds retry{8000};
  std::chrono::milliseconds connect{4000};
  std::size_t maxMessage = 128 * 1024;
  int flowsPerSlot = 64;
};

struct ProxyOptions {
  std::shared_ptr<store::Database> db;
  std::shared_ptr<http::HttpClient> client;
  std::filesystem::path dataDir;
  std::uint16_t dashboardPort = 0;
  Limits limits;
};

struct Slot;

class Proxy {
 public:
  explicit Proxy(ProxyOptions options);
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;
  ~Proxy();

  // {billing, rules, plan}
  awaitable<boost::json::object> list();
  // The new rule's slot.
  awaitable<int> add(boost::json::object body);
  // The account service's reply to "pair" or "disconnect".
  awaitable<boost::json::value> connection(boost::json::object body);
  awaitable<void> refresh();
  awaitable<void> remove(int slot);
  // Project deletion: every rule of the project.
  awaitable<void> removeForProject(std::string projectId);
  // Start-up: a control connection for every stored rule.
  awaitable<void> start();
  // Program exit: every control connection and flow stops.
  void stopAll();
  // With a relay account linked: the relay's answer whether this installation's public address
  // answers on TCP `port`, as the Network access page shows it; nullopt when none is linked.
  awaitable<std::optional<std::string>> outsideReachability(std::uint16_t port);

 private:
  awaitable<boost::json::object> fetchBinding(const std::string& key);
  awaitable<void> removeAll();
  void startSlot(const asio::any_io_executor& ex, int slot, std::string protocol, std::uint16_t target,
                 const std::string& key);
  void stopSlot(int slot);

  std::shared_ptr<const ProxyOptions> options_;
  std::mutex planLock_;
  std::optional<boost::json::object> plan_;
  std::mutex slotsLock_;
  std::map<int, std::shared_ptr<Slot>> slots_;
  std::vector<std::weak_ptr<Slot>> started_;  // every slot whose task may still run
  // Flows move their bytes on one thread of their own: on the controller's pool every message
  // woke another thread, which cost many times the relaying itself.
  asio::io_context flowContext_{1};
  asio::executor_work_guard<asio::io_context::executor_type> flowWork_;
  std::thread flowThread_;
};

// GET and POST /api/proxy, POST /api/proxy/connection, /api/proxy/refresh and
// /api/proxy/{slot}/remove; owner only.
void addRoutes(http::Router& router, std::shared_ptr<Proxy> proxy, store::Database& db);

}  // namespace qv::proxy
