// Inside the streams module: the limits and close codes of browser streams, the engine's stream
// token, and the statistics fan-out. Tests reach it; other modules go through stream/stream.hpp.
#pragma once

#include "qv/async.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::stream {

inline constexpr std::chrono::seconds kFirstMessageLimit{4};
inline constexpr std::size_t kAccessTokenChars = 64;
inline constexpr std::size_t kStatsCapacity = 4;
// Before the session is proven the browser may send no more than its token; afterwards terminal
// input (a paste included) fits well within this.
inline constexpr std::size_t kFirstMessageBytes = 128;
inline constexpr std::size_t kBrowserMessageBytes = 1024 * 1024;
// Close codes of refused or ended browser streams, after HTTP's statuses.
inline constexpr std::uint16_t kCloseUnknownStream = 4400;
inline constexpr std::uint16_t kCloseSignIn = 4401;
inline constexpr std::uint16_t kCloseNotFound = 4404;
inline constexpr std::uint16_t kCloseEngine = 1011;

// A fan-out of text messages that keeps the last `capacity`: sending never waits, and a receiver
// that fell further behind skips to the oldest message kept. Safe from any thread.
class Broadcast : public std::enable_shared_from_this<Broadcast> {
 public:
  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<Broadcast> channel, asio::any_io_executor ex, std::uint64_t cursor);
    // The next message; nullopt once the channel closed and nothing is left, or after stop().
    awaitable<std::optional<std::string>> next();
    // Ends a waiting or later next() with nullopt.
    void stop();

   private:
    friend class Broadcast;
    void wake();
    std::shared_ptr<Broadcast> channel_;
    asio::experimental::concurrent_channel<void(boost::system::error_code)> wakeUp_;
    std::uint64_t cursor_;
    bool stopped_ = false;  // under the channel's lock
  };

  explicit Broadcast(std::size_t capacity = kStatsCapacity) : capacity_(capacity) {}
  std::shared_ptr<Receiver> subscribe(asio::any_io_executor ex);
  void send(std::string message);
  void close();
  // Receivers still alive and not stopped.
  std::size_t watchers();

 private:
  std::size_t capacity_;
  std::mutex m_;
  std::deque<std::shared_ptr<const std::string>> kept_;
  std::uint64_t sent_ = 0;  // sequence number of the next message
  bool closed_ = false;
  std::vector<std::weak_ptr<Receiver>> receivers_;
};

// Project identifier → the broadcast of its one open statistics upstream.
class StatsRegistry {
 public:
  // Subscribes to the project's broadcast; when there is none, creates and registers one and
  // sets `created`, and the caller starts its upstream.
  std::shared_ptr<Broadcast::Receiver> join(const std::string& project, const asio::any_io_executor& ex,
                                            std::shared_ptr<Broadcast>* created);
  // Removes the project's entry when it still is `channel`.
  void remove(const std::string& project, const Broadcast* channel);
  // Removes the entry when it still is `channel` and nobody watches it; under the lock that
  // join() takes, so a viewer arriving meanwhile keeps it. Whether it was removed.
  bool removeUnwatched(const std::string& project, Broadcast* channel);
  std::size_t size() const;

 private:
  mutable std::mutex m_;
  std::map<std::string, std::shared_ptr<Broadcast>, std::less<>> entries_;
};

}  // namespace qv::stream
