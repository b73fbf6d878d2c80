// Tasks whose end is awaited together: a server's connections at shutdown, a relay's helper
// task. A member holds a token for as long as it runs, so a task started elsewhere can belong
// too; waiting wakes when the last token goes, without polling.
#pragma once

#include "qv/async.hpp"
#include "qv/log.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>

namespace qv {

class TaskGroup {
  struct State;

 public:
  // Counts as a running member until destroyed.
  class Member {
   public:
    explicit Member(std::shared_ptr<State> state) : state_(std::move(state)) {}
    Member(Member&&) noexcept = default;
    Member& operator=(Member&&) = delete;
    ~Member();

   private:
    std::shared_ptr<State> state_;
  };

  TaskGroup();

  Member join();
  // Runs `task` on `ex` as a member; a failure that escapes it is logged as `onEnd` says.
  void spawn(const asio::any_io_executor& ex, awaitable<void> task, log::TaskEnd onEnd);
  std::size_t running() const;
  // Until no member is left, at most `limit`: true when none is.
  awaitable<bool> emptyWithin(std::chrono::steady_clock::duration limit);
  // Until no member is left, however long that takes.
  awaitable<void> ended();

 private:
  // The signal raised when the last member leaves; null when none is running.
  std::shared_ptr<CancelSignal> emptied();

  struct State {
    std::mutex m;
    std::size_t running = 0;
    // Made by the first waiter while members run, set when the last one leaves.
    std::shared_ptr<CancelSignal> emptied;
  };
  std::shared_ptr<State> state_;
};

}  // namespace qv
