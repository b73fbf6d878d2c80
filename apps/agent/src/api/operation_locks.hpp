// Per-project serialisation of changing requests: each key has a first-in, first-out queue, so
// one project's operations never overlap while other projects' run beside them.
#pragma once

#include "qv/async.hpp"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace qv::agent {

// Longer than any one bounded operation (an image pull may take 30 minutes), so only a holder
// that no longer moves makes a waiter give up.
inline constexpr std::chrono::milliseconds kOperationWaitLimit = std::chrono::minutes(35);

class OperationLocks {
 public:
  explicit OperationLocks(std::chrono::milliseconds waitLimit = kOperationWaitLimit)
      : waitLimit_(waitLimit) {}

  class Guard {
   public:
    Guard() = default;
    Guard(OperationLocks* owner, std::string key, AsyncMutex::Guard held)
        : owner_(owner), key_(std::move(key)), held_(std::move(held)) {}
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          key_(std::move(other.key_)),
          held_(std::move(other.held_)) {}
    Guard& operator=(Guard&& other) noexcept;
    ~Guard() { release(); }
    // Releasing twice has no effect.
    void release();

   private:
    OperationLocks* owner_ = nullptr;
    std::string key_;
    AsyncMutex::Guard held_;
  };

  // Waits until every earlier holder of `key` has released it; after the wait limit the
  // request fails with a 409 and leaves the queue.
  awaitable<Guard> acquireOperation(std::string key);
  // Keys with a holder or a waiter; an entry goes once its last holder releases it.
  std::size_t activeKeys();
  // Requests counted under `key`: its holder, its queue, and any about to join the queue.
  std::size_t users(const std::string& key);
  // Requests queued for `key` behind its holder, in the order they will hold it.
  std::size_t waiting(const std::string& key);

 private:
  struct Entry {
    AsyncMutex mutex;
    int users = 0;
  };
  void forget(const std::string& key);

  std::chrono::milliseconds waitLimit_;
  std::mutex m_;
  std::map<std::string, std::shared_ptr<Entry>> entries_;
};

}  // namespace qv::agent
