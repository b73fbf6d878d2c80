// A running publication and the pieces that bring it up and down (private to the module).
#pragma once

#include "network/publications.hpp"

#include <atomic>
#include <mutex>

namespace qv::network {

// The texts the list route shows; the monitor writes single keys.
class Status {
 public:
  void set(std::string_view key, std::string text);
  boost::json::object copy() const;

 private:
  mutable std::mutex m_;
  boost::json::object o_;
};

struct Running {
  std::string id;
  Rule rule;
  std::vector<relay::Cidr> sources;
  boost::asio::ip::address bindAddress;
  Status status;
  std::shared_ptr<CancelSignal> cancel = std::make_shared<CancelSignal>();  // monitor and forwarder
  CancelSignal finished;                                                    // fired once teardown is over
  std::atomic<bool> removal{false};  // a removal request: it removes the firewall rule itself
  std::unique_ptr<router::Lease> lease;
  std::unique_ptr<edge::Handle> edge;
  std::string servedHost;
};

using Options = std::shared_ptr<const PublicationsOptions>;

// Apply steps 1-9: the listener, probe, mapping, edge, firewall rule, status and forwarder. A
// failing step undoes what earlier ones acquired and throws its message.
awaitable<std::shared_ptr<Running>> bringUp(Options options, std::string id, Rule rule,
                                            std::vector<relay::Cidr> sources);
// Ticks every 45 seconds (the first at once) until the publication stops, then tears down.
awaitable<void> monitor(Options options, std::shared_ptr<Running> running);

// "Forward 18443 TCP to 192.168.1.20:18443"
std::string manualRouterText(const Rule& rule, const router::SocketAddress& bound);

}  // namespace qv::network
