// The loopback port bridge: for every project port the workload host's own loopback forwarding
// does not carry, a listener on 127.0.0.1:<port> here whose connections and datagram flows each
// travel over a TCP connection of their own to the bridge service on 127.0.0.1:18745, which
// delivers them to the same port inside the workload host.
#pragma once

#include "qv/async.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qv::store {
class Database;
}

namespace qv::wsl {

inline constexpr std::uint16_t kBridgePort = 18745;
inline constexpr std::size_t kOpeningBytes = 67;

enum class Mode : char { Stream = 'T', Datagram = 'U' };

// The 67-byte opening message: the 64-character key, the mode byte, the port big-endian.
std::string openingMessage(std::string_view key, Mode mode, std::uint16_t port);

struct Limits {
  int connections = 256;  // per stream port
  int peers = 256;        // per datagram port
  // A flow ends this long after its peer's last datagram.
  std::chrono::steady_clock::duration flowIdle = std::chrono::seconds(60);
  // Datagrams waiting for a flow's connection beyond these are dropped, as a full network
  // queue would drop them.
  std::size_t queuedDatagrams = 512;
  std::size_t queuedBytes = 1024 * 1024;
};

// One datagram port's bridge: receives on `socket` until `cancel` fires, then ends every flow.
struct DatagramSettings {
  boost::asio::ip::udp::socket socket;
  std::uint16_t bridgePort = kBridgePort;
  std::string opening;  // this port's opening message
  std::shared_ptr<CancelSignal> cancel;
  Limits limits;
};
awaitable<void> bridgeDatagrams(DatagramSettings settings);

struct BridgeOptions {
  std::shared_ptr<store::Database> db;
  std::string credential;  // the agent credential; the key is derived from it
  std::uint16_t bridgePort = kBridgePort;
  Limits limits;
};

// The registry of running bridges, one per public port.
class Bridges {
 public:
  Bridges(asio::any_io_executor executor, BridgeOptions options);
  ~Bridges();  // stops every bridge
  Bridges(const Bridges&) = delete;
  Bridges& operator=(const Bridges&) = delete;

  // Brings the bridges in line with the port records and the setting `portTransport`: "none"
  // changes nothing, "udp" (also when absent) bridges datagram ports, "all" every port. Throws
  // Error with the system's text for the first port that cannot be bound; ports handled
  // before it keep their bridges.
  awaitable<void> sync();

  // The bridged ports, ascending.
  std::vector<std::uint16_t> ports();

 private:
  struct Running {
    bool udp = false;
    std::shared_ptr<CancelSignal> cancel;
  };
  asio::any_io_executor executor_;
  BridgeOptions options_;
  AsyncMutex lock_;  // the registry lock: syncs never bind a port twice
  std::mutex mapLock_;
  std::map<std::uint16_t, Running> running_;
};

}  // namespace qv::wsl
