// The relay gateway: the control WebSocket of each installation's slot, the public TCP listener
// or UDP socket behind it on a port that the slot keeps, and the flow WebSockets that carry each
// public connection or UDP peer to the installation.
#pragma once

#include "qv/http_server.hpp"
#include "store/store.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qv::relay {

namespace gw {
struct State;
}

struct GatewayConfig {
  std::string publicHost;  // sent to installations as their slots' public host
  asio::ip::address publicBind = asio::ip::address_v4::any();
  int firstPort = 40000;
  int lastPort = 40999;
  std::chrono::seconds flowClaim{10};  // an announced flow not opened by then is dropped
  std::chrono::seconds udpIdle{60};    // a UDP peer quiet this long ends its flow
  // A TCP flow quiet this long gives its place to a public connection waiting on its full slot.
  std::chrono::seconds flowIdle{60};
  std::chrono::seconds linger{30};   // a slot without control connection keeps its listener this long
  std::size_t flowsPerSlot = 64;     // the installation ignores more
  std::size_t waitingPerSlot = 128;  // public connections waiting for a free flow
  std::size_t bytesInFlight = 16 * 1024 * 1024;  // per installation, both directions together
};

struct SlotView {
  int slot = 0;
  std::string protocol;
  int port = 0;
  bool connected = false;
  std::size_t flows = 0;
};

class Gateway {
 public:
  Gateway(const Store& store, GatewayConfig config);
  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  const GatewayConfig& config() const;
  // Loads the links and kept ports, then watches the links that another process may change.
  awaitable<void> start();
  void addRoutes(http::Router& router);
  // Refuses a control or flow upgrade before it is accepted; nullopt lets the request through.
  std::optional<http::Response> gate(const http::RequestHead& head) const;
  // After the page or the account service changed an installation's link.
  void linkChanged(const std::string& installation);
  std::vector<SlotView> slots(const std::string& installation) const;
  // Closes the public side; control and flow sockets end with the server.
  void stop();

 private:
  std::shared_ptr<gw::State> state_;
};

// The installation that a proxy key names: the lower-case hex SHA-256 of the key; nullopt for
// a header that is not "Bearer " and 64 hex characters.
std::optional<std::string> installationOfBearer(std::string_view authorization);

}  // namespace qv::relay
