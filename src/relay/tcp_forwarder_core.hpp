// What the TCP forwarder is on every system: admission (the source test and 256 permits), a
// connection with its two sockets and connect limit, the registry of live connections that
// cancellation closes. How connections are accepted and bytes move is each system's own
// (tcp_forwarder_linux.cpp, tcp_forwarder_windows.cpp): they define acceptLoop and relay.
#pragma once

#include "relay/relay.hpp"

#include <mutex>
#include <optional>
#include <unordered_map>

namespace qv::relay::tcp_forwarder {

namespace ip = boost::asio::ip;
using boost::system::error_code;
using Strand = asio::strand<asio::any_io_executor>;
inline constexpr auto kTuple = asio::as_tuple(use_awaitable);

class Registry;

// One relayed client; lives while a task of its own holds it, all of them on its strand.
struct Connection {
  Connection(Strand s, std::shared_ptr<void> o, Permits::Permit p, std::shared_ptr<Registry> r)
      : strand(std::move(s)),
        client(strand),
        target(strand),
        timer(strand),
        owner(std::move(o)),
        permit(std::move(p)),
        registry(std::move(r)) {}
  ~Connection();

  // A reset on one side is passed on as a reset, so neither peer takes a broken connection for
  // a finished one (and no side is left in TIME_WAIT).
  // `broken`: the side that reported the reset, which needs no abort of its own.
  void closeBoth(bool reset = false, const ip::tcp::socket* broken = nullptr) {
    for (auto* s : {&client, &target}) {
      if (!s->is_open()) continue;
      error_code ignored;
      if (reset && s != broken) s->set_option(asio::socket_base::linger(true, 0), ignored);
      s->close(ignored);
    }
    timer.cancel();
  }

  Strand strand;
  ip::tcp::socket client;
  ip::tcp::socket target;
  asio::steady_timer timer;
  std::shared_ptr<void> owner;  // the forwarder, whose permits outlive every connection
  Permits::Permit permit;
  std::shared_ptr<Registry> registry;
  bool targetUp = false;  // the target's handshake is known to be done
};

// The live connections of one forwarder, so that cancellation can reach each of them.
class Registry {
 public:
  void add(const std::shared_ptr<Connection>& c) {
    std::lock_guard lock(m_);
    live_.emplace(c.get(), c);
  }
  void remove(Connection* c) {
    std::lock_guard lock(m_);
    live_.erase(c);
  }
  void closeAll();

 private:
  std::mutex m_;
  std::unordered_map<Connection*, std::weak_ptr<Connection>> live_;
};

inline Connection::~Connection() {
  registry->remove(this);
}

struct Forwarder {
  Forwarder(TcpSettings s, Strand st)
      : settings(std::move(s)), strand(std::move(st)), permits(settings.limits.tcpConnections) {}
  TcpSettings settings;
  Strand strand;
  Permits permits;
  std::shared_ptr<Registry> registry = std::make_shared<Registry>();
};

// A permit for a client the forwarder may relay; none for a refused source or when every
// permit is taken (the client is then reset at once).
std::optional<Permits::Permit> permitFor(Forwarder& f, const ip::address& client);
// Runs the forwarder until cancellation, which closes the listener and every connection.
awaitable<void> serve(TcpSettings settings);

// Each system's own. Accepts until cancellation or the listener's end, admitting each client
// through permitFor and start.
awaitable<void> acceptLoop(std::shared_ptr<Forwarder> f);
// Connects one admitted client to the target within `limit`, sends `opening` (or the PROXY line)
// first, then carries both directions until each has ended.
awaitable<void> relay(std::shared_ptr<Connection> c, std::uint16_t port, bool withProxyLine,
                      std::string opening, std::chrono::steady_clock::duration limit);

// Registers an admitted connection, whose client socket is open, and starts relaying it.
inline void start(Forwarder& f, std::shared_ptr<Connection> c) {
  f.registry->add(c);
  auto& strand = c->strand;  // the relay's frame holds the connection
  asio::co_spawn(strand,
                 relay(std::move(c), f.settings.targetPort, f.settings.proxyLine, f.settings.opening,
                       f.settings.limits.connectLimit),
                 asio::detached);
}

}  // namespace qv::relay::tcp_forwarder
