// The installation's relay side (the proxy module) against a real quorvelin-relay on loopback:
// a data directory with the schema, the proxy on its own threads, and blocking helpers.
#pragma once

#include "integration/relay_app/relay_peer.hpp"
#include "proxy/proxy.hpp"
#include "store/database.hpp"
#include "support/temp_dir.hpp"

#include <boost/json.hpp>

#include <functional>
#include <future>
#include <string>
#include <thread>

namespace qv::proxytest {

namespace json = boost::json;
using namespace std::chrono_literals;

// Sets QUORVELIN_PROXY_ORIGIN for the test's life (unset when `value` is empty).
class OriginVariable {
 public:
  explicit OriginVariable(const std::string& value);
  ~OriginVariable();
};

class ProxyHarness {
 public:
  explicit ProxyHarness(proxy::Limits limits = fastLimits());
  ~ProxyHarness();
  static proxy::Limits fastLimits();

  template <class T>
  T call(asio::awaitable<T> op) {
    return asio::co_spawn(io_, std::move(op), asio::use_future).get();
  }
  // The refusal message of `op`, or "" when it succeeded.
  template <class T>
  std::string refusal(asio::awaitable<T> op) {
    try {
      call(std::move(op));
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }
  proxy::Proxy& proxy() { return *proxy_; }
  store::Database& db() { return *db_; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  json::object list() { return call(proxy_->list()); }
  json::object rule(int slot);  // the rule of `slot` in the list, empty when absent
  // Waits until the slot's status state is `state`; the last status seen.
  json::object waitState(int slot, const std::string& state, std::chrono::milliseconds wait = 15s);
  std::string setting(const std::string& key);
  void addProjectPort(const std::string& project, int port, const std::string& proto);

 private:
  qv::testing::TempDir dir_;
  std::shared_ptr<store::Database> db_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  std::shared_ptr<proxy::Proxy> proxy_;
};

// A relay with the account "alice", the proxy linked to it.
struct Linked {
  Linked();
  void pair();
  relaytest::RelayProcess relay;
  OriginVariable origin;
  ProxyHarness h;
};

}  // namespace qv::proxytest
