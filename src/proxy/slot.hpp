// One slot's control connection and its flows (internal to the module).
#pragma once

#include "proxy/proxy.hpp"
#include "qv/sqlite.hpp"

#include <set>

namespace qv::proxy {

struct Flow;

struct Slot : std::enable_shared_from_this<Slot> {
  int number = 0;
  std::string protocol;
  std::uint16_t target = 0;
  std::string key;
  std::shared_ptr<const ProxyOptions> options;
  asio::any_io_executor executor;      // the control connection's strand
  asio::any_io_executor flowExecutor;  // the flows' thread; each flow takes a strand of it
  CancelSignal stop;

  // The status object, replaced by the task and copied by the list.
  boost::json::object status() const;
  void setStatus(boost::json::object value);

  // Cancels the task at its next wait and ends the connection and every flow.
  void halt();
  // Ends the flows of the attempt that just ended.
  void stopFlows();
  // Starts a flow unless the slot already runs its limit.
  void openFlow(const std::string& gateway, const std::string& id);
  void forget(const std::shared_ptr<Flow>& flow);

  mutable std::mutex lock;  // everything below
  boost::json::object status_{{"state", "Connecting"}};
  std::shared_ptr<http::WebSocketClient> control;
  std::set<std::shared_ptr<Flow>> flows;
};

struct RuleRow {
  int slot = 0;
  std::optional<std::string> project;
  std::uint16_t target = 0;
  std::string protocol;
};
std::vector<RuleRow> loadRules(db::Connection& c);
std::string readKey(const ProxyOptions& options);

// The control connection, attempt after attempt, until the slot is halted.
awaitable<void> runSlot(std::shared_ptr<Slot> slot);

// The relay binding of the installation whose key is `key`, from `origin`.
awaitable<boost::json::object> bindingOf(const ProxyOptions& options, const std::string& origin,
                                         const std::string& key);
// The binding's `connection`, empty when absent or null.
std::string connectionOf(const boost::json::object& binding);

// A flow's own end, from any thread.
void endFlow(const std::shared_ptr<Flow>& flow);
// Runs one flow on a strand of its own; calls slot->forget when it has ended.
void spawnFlow(std::shared_ptr<Slot> slot, std::shared_ptr<Flow> flow, std::string gateway, std::string id);
std::shared_ptr<Flow> makeFlow(const asio::any_io_executor& ex);

}  // namespace qv::proxy
