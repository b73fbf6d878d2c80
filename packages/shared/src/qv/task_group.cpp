/*
 * Keeps a count of running members in state shared by the group and every token, so a token can
 * outlive the group. Waiters share one signal, which the last member to leave takes out of the
 * state and cancels; a later wait while members run makes a fresh one.
 */
#include "qv/task_group.hpp"

#include "qv/deadline.hpp"

namespace qv {

namespace {

// The coroutine owns the token, so membership ends whether the task returns or throws.
awaitable<void> asMember([[maybe_unused]] TaskGroup::Member member, awaitable<void> task) {
  co_await std::move(task);
}

}  // namespace

TaskGroup::Member::~Member() {
  // A moved-from token holds null and must not lower the count again.
  if (!state_) return;
  std::shared_ptr<CancelSignal> emptied;
  {
    std::lock_guard lock(state_->m);
    if (--state_->running == 0) emptied = std::move(state_->emptied);
  }
  // Raised after the lock is released, so nothing the signal sets off runs under the mutex.
  if (emptied) emptied->cancel();
}

TaskGroup::TaskGroup() : state_(std::make_shared<State>()) {}

TaskGroup::Member TaskGroup::join() {
  std::lock_guard lock(state_->m);
  ++state_->running;
  return Member(state_);
}

void TaskGroup::spawn(const asio::any_io_executor& ex, awaitable<void> task, log::TaskEnd onEnd) {
  asio::co_spawn(ex, asMember(join(), std::move(task)), std::move(onEnd));
}

std::size_t TaskGroup::running() const {
  std::lock_guard lock(state_->m);
  return state_->running;
}

std::shared_ptr<CancelSignal> TaskGroup::emptied() {
  std::lock_guard lock(state_->m);
  if (state_->running == 0) return nullptr;
  if (!state_->emptied) state_->emptied = std::make_shared<CancelSignal>();
  return state_->emptied;
}

awaitable<bool> TaskGroup::emptyWithin(std::chrono::steady_clock::duration limit) {
  const std::shared_ptr<CancelSignal> signal = emptied();
  if (!signal) co_return true;
  auto woken = co_await withinLimit(signal->wait(), limit);
  co_return woken.has_value();
}

awaitable<void> TaskGroup::ended() {
  const std::shared_ptr<CancelSignal> signal = emptied();
  if (signal) co_await signal->wait();
}

}  // namespace qv
