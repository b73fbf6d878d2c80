// Bytes one installation holds between its public side and its flows: a reader that would pass
// the limit waits until others have written theirs out.
#pragma once

#include "qv/async.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>

#include <deque>
#include <memory>
#include <mutex>

namespace qv::relay {

class Budget {
 public:
  explicit Budget(std::size_t limit) : limit_(limit) {}
  // Waits while other bytes are held and `n` more would pass the limit; one message alone may.
  awaitable<void> acquire(std::size_t n);
  void release(std::size_t n);
  std::size_t held();

 private:
  using Wakeup = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  std::size_t limit_;
  std::mutex m_;
  std::size_t used_ = 0;
  std::deque<std::shared_ptr<Wakeup>> waiters_;
};

}  // namespace qv::relay
