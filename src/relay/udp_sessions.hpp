// The per-peer session table of a UDP socket that serves many senders: the port forwarder and
// the loopback bridge keep one each. A session is anything with an atomic `closed` flag; one
// with `closed` set gives its place up when its peer sends again or the table is full.
#pragma once

#include "qv/async.hpp"

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <unordered_map>

namespace qv::relay {

// Tells UDP peers apart by address and port (IPv6 flow labels do not make another peer).
struct EndpointHash {
  std::size_t operator()(const boost::asio::ip::udp::endpoint& e) const;
};

template <class Session>
class UdpSessionTable {
 public:
  using Endpoint = boost::asio::ip::udp::endpoint;

  explicit UdpSessionTable(std::size_t limit) : limit_(limit) {}

  // The peer's live session, else a new one from `open()` (which may fail with null); null
  // without calling `open` while `limit` live sessions run. Not thread-safe: one task owns it.
  template <class Open>
  std::shared_ptr<Session> find(const Endpoint& peer, Open&& open) {
    if (auto found = sessions_.find(peer); found != sessions_.end()) {
      if (!found->second->closed.load()) return found->second;
      sessions_.erase(found);
    }
    if (sessions_.size() >= limit_)
      std::erase_if(sessions_, [](const auto& e) { return e.second->closed.load(); });
    if (sessions_.size() >= limit_) return nullptr;
    std::shared_ptr<Session> made = open();
    if (made) sessions_.emplace(peer, made);
    return made;
  }

  // Empties the table, handing every session to `each` first.
  template <class Each>
  void clear(Each&& each) {
    for (auto& [peer, session] : sessions_) each(session);
    sessions_.clear();
  }

  std::size_t size() const { return sessions_.size(); }

 private:
  std::size_t limit_;
  std::unordered_map<Endpoint, std::shared_ptr<Session>, EndpointHash> sessions_;
};

// When a session last carried a datagram, touched from any thread.
class IdleClock {
 public:
  using Clock = std::chrono::steady_clock;
  explicit IdleClock(Clock::duration limit) : limit_(limit) {}
  void touch() { last_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed); }
  Clock::time_point deadline() const {
    return Clock::time_point(Clock::duration(last_.load(std::memory_order_relaxed))) + limit_;
  }

 private:
  Clock::duration limit_;
  std::atomic<Clock::rep> last_{Clock::now().time_since_epoch().count()};
};

// Ends `s` (its `end()`, on the timer's strand) once its IdleClock `idle` passes its limit;
// `timer` belongs to the session's strand. Stops by itself once the session is closed.
template <class Session>
void watchIdle(std::shared_ptr<Session> s) {
  s->timer.expires_at(s->idle.deadline());
  s->timer.async_wait([s](boost::system::error_code ec) {
    if (ec || s->closed.load()) return;
    if (IdleClock::Clock::now() >= s->idle.deadline())
      s->end();
    else
      watchIdle(s);
  });
}

}  // namespace qv::relay
