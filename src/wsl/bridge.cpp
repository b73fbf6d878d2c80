// The bridge registry and its sync; stream ports reuse the port forwarder with the opening
// message as the first bytes of every connection.
#include "wsl/bridge.hpp"

#include "qv/agent_protocol.hpp"
#include "qv/error.hpp"
#include "qv/listen.hpp"
#include "qv/log.hpp"
#include "relay/relay.hpp"
#include "store/database.hpp"

namespace qv::wsl {

namespace {

namespace ip = boost::asio::ip;

struct PortRecord {
  std::uint16_t port = 0;
  bool udp = false;
};

struct Wanted {
  std::string transport;
  std::vector<PortRecord> ports;
};

// A setting other than "none" and "all", an unknown word included, selects the same ports as
// "udp".
Wanted readWanted(db::Connection& c) {
  Wanted wanted;
  wanted.transport = store::getSetting(c, "portTransport").value_or("udp");
  if (wanted.transport == "none") return wanted;
  const bool all = wanted.transport == "all";
  // With ?1 bound to 1 the condition holds for every row, with 0 just for the datagram ones.
  auto rows = c.query("SELECT port,proto FROM ports WHERE ?1 OR proto='udp' ORDER BY port", all ? 1 : 0);
  while (rows.step()) {
    const auto port = rows.integer(0);
    // Checked before the narrowing cast: 65616 would otherwise turn into port 80.
    if (port <= 0 || port > 65535) continue;  // not a port any listener could take
    wanted.ports.push_back({static_cast<std::uint16_t>(port), rows.text(1) == "udp"});
  }
  return wanted;
}

}  // namespace

std::string openingMessage(std::string_view key, Mode mode, std::uint16_t port) {
  std::string message(key);
  message.push_back(static_cast<char>(mode));
  // High byte first: port 8080 is 0x1F90, so 0x1F goes out before 0x90.
  message.push_back(static_cast<char>(port >> 8));
  message.push_back(static_cast<char>(port & 0xff));
  return message;
}

Bridges::Bridges(asio::any_io_executor executor, BridgeOptions options)
    : executor_(std::move(executor)), options_(std::move(options)) {}

Bridges::~Bridges() {
  std::lock_guard lock(mapLock_);
  // The tasks own their sockets and share the signal, so they can wind down after this object is
  // gone.
  for (auto& [port, running] : running_) running.cancel->cancel();
}

std::vector<std::uint16_t> Bridges::ports() {
  // Takes just the map's lock, so a caller does not wait for a sync's database read. The map's key
  // order makes the result ascending.
  std::lock_guard lock(mapLock_);
  std::vector<std::uint16_t> out;
  for (const auto& [port, running] : running_) out.push_back(port);
  return out;
}

awaitable<void> Bridges::sync() {
  // read under the lock too, so that a sync that started earlier never undoes a later one
  auto guard = co_await lock_.lock();
  auto read = [](db::Connection& c) { return readWanted(c); };
  const Wanted wanted = co_await options_.db->run(read);
  if (wanted.transport == "none") co_return;

  std::lock_guard lock(mapLock_);
  // A port that left the list, or whose record changed protocol, stops.
  std::erase_if(running_, [&wanted](auto& entry) {
    const auto& [port, running] = entry;
    const bool kept = std::any_of(wanted.ports.begin(), wanted.ports.end(), [&](const PortRecord& r) {
      return r.port == port && r.udp == running.udp;
    });
    if (!kept) running.cancel->cancel();
    return !kept;
  });

  const std::string key = agent_protocol::bridgeKey(options_.credential);
  for (const auto& record : wanted.ports) {
    if (running_.contains(record.port)) continue;
    auto cancel = std::make_shared<CancelSignal>();
    boost::system::error_code ec;
    if (record.udp) {
      ip::udp::socket socket(executor_);
      const ip::udp::endpoint at(ip::address_v4::loopback(), record.port);
      socket.open(at.protocol(), ec);
      if (!ec) socket.bind(at, ec);
      if (ec) throw Error::fromSystem(ec);
      DatagramSettings settings{.socket = std::move(socket),
                                .bridgePort = options_.bridgePort,
                                .opening = openingMessage(key, Mode::Datagram, record.port),
                                .cancel = cancel,
                                .limits = options_.limits};
      asio::co_spawn(executor_, bridgeDatagrams(std::move(settings)),
                     log::TaskEnd{"bridge", "port " + std::to_string(record.port) + " stopped"});
    } else {
      auto listener = listenTcp(executor_, ip::tcp::endpoint(ip::address_v4::loopback(), record.port));
      if (!listener) throw Error::fromSystem(listener.error());
      relay::TcpSettings settings{.listener = std::move(*listener),
                                  .targetPort = options_.bridgePort,
                                  .opening = openingMessage(key, Mode::Stream, record.port),
                                  .cancel = cancel};
      settings.limits.tcpConnections = options_.limits.connections;
      asio::co_spawn(executor_, relay::forwardTcp(std::move(settings)),
                     log::TaskEnd{"bridge", "port " + std::to_string(record.port) + " stopped"});
    }
    running_[record.port] = Running{record.udp, cancel};
  }
}

}  // namespace qv::wsl
