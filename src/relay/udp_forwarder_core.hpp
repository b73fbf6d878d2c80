// What the UDP forwarder is on every system: a table of per-client sessions, each with a
// connected socket towards the target, a limit on their number and an idle limit; the source
// test; cancellation. How datagrams move is each system's own (udp_forwarder_linux.cpp,
// udp_forwarder_windows.cpp): they define receiveLoop and carryReplies.
#pragma once

#include "relay/relay.hpp"

#include <algorithm>
#include <atomic>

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

struct Session {
  Session(Strand s, std::shared_ptr<Listener> l, ip::udp::endpoint c, Clock::duration idleLimit)
      : strand(std::move(s)),
        socket(strand),
        timer(strand),
        listener(std::move(l)),
        client(c),
        idle(idleLimit) {}

  void touch() { idle.touch(); }
  // On the session's strand, as everything that ends a session runs (watchIdle included).
  void end();

  Strand strand;
  ip::udp::socket socket;  // connected to the target
  asio::steady_timer timer;
  std::shared_ptr<Listener> listener;
  ip::udp::endpoint client;
  IdleClock idle;  // no datagram either way for its limit ends the session
  std::atomic<bool> closed{false};
};

struct Forwarder {
  Forwarder(UdpSettings s, Strand st)
      : settings(std::move(s)),
        strand(std::move(st)),
        listener(std::make_shared<Listener>(std::move(settings.listener))),
        sessions(static_cast<std::size_t>(std::max(settings.limits.udpSessions, 0))) {}
  UdpSettings settings;
  Strand strand;
  std::shared_ptr<Listener> listener;
  UdpSessionTable<Session> sessions;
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
