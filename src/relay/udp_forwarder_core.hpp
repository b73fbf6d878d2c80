// What the UDP forwarder is on every system: a table of per-client sessions, each with a
// connected socket towards the target, a limit on their number and an idle limit; the source
// test; cancellation. How datagrams move is each system's own (udp_forwarder_linux.cpp,
// udp_forwarder_windows.cpp): they define receiveLoop and carryReplies.
#pragma once

#include "relay/relay.hpp"

#include <atomic>
#include <unordered_map>

namespace qv::relay::udp_forwarder {

namespace ip = boost::asio::ip;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using Strand = asio::strand<asio::any_io_executor>;
inline constexpr auto kTuple = asio::as_tuple(use_awaitable);
inline constexpr std::size_t kDatagramBytes = 65535;

// What the sessions share with the receive loop; the socket closes with the last session.
struct Listener {
  explicit Listener(ip::udp::socket s) : socket(std::move(s)) {}
  ip::udp::socket socket;
};

struct Session : std::enable_shared_from_this<Session> {
  Session(Strand s, std::shared_ptr<Listener> l, ip::udp::endpoint c, Clock::duration idle)
      : strand(std::move(s)),
        socket(strand),
        timer(strand),
        listener(std::move(l)),
        client(c),
        idleLimit(idle) {}

  void touch() { lastActive.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed); }
  // On the session's strand, as everything that ends a session runs.
  void end();
  // Ends the session once idleLimit has passed with no datagram either way.
  void armIdle();

  Strand strand;
  ip::udp::socket socket;  // connected to the target
  asio::steady_timer timer;
  std::shared_ptr<Listener> listener;
  ip::udp::endpoint client;
  Clock::duration idleLimit;
  std::atomic<Clock::rep> lastActive{0};
  std::atomic<bool> closed{false};
};

struct Forwarder {
  Forwarder(UdpSettings s, Strand st)
      : settings(std::move(s)),
        strand(std::move(st)),
        listener(std::make_shared<Listener>(std::move(settings.listener))) {}
  UdpSettings settings;
  Strand strand;
  std::shared_ptr<Listener> listener;
  std::unordered_map<ip::udp::endpoint, std::shared_ptr<Session>, EndpointHash> sessions;
};

// The live session of an allowed client, opened (with its reply loop) when it has none, and
// marked active; null for a refused source or when the session limit is reached. Runs on the
// forwarder's strand.
std::shared_ptr<Session> sessionFor(Forwarder& f, const ip::udp::endpoint& client);

// Each system's own. Client to target: reads the listener until cancellation and hands each
// datagram to sessionFor's session.
awaitable<void> receiveLoop(std::shared_ptr<Forwarder> f);
// Target to client for one session until it is closed or its target fails: replies go out of
// the listener's socket so they come from the published port. The session ends when it returns.
awaitable<void> carryReplies(std::shared_ptr<Session> s);

}  // namespace qv::relay::udp_forwarder
