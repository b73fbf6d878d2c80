/*
 * Drives coroutines on a set of threads and lets them wait without blocking one. AsyncMutex and
 * CancelSignal share a scheme: a task checks the state and queues a Waiter under the std::mutex,
 * then suspends on that waiter's channel with the mutex released. The waking side updates state
 * and queue under the same mutex and sends afterwards. Runtime::run publishes its runtime in
 * gCurrent, where Runtime::current() finds it.
 */
#include "qv/async.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>

#include <stdexcept>
#include <thread>
#include <vector>

namespace qv {

namespace {

std::atomic<Runtime*> gCurrent{nullptr};

int threadCount() {
  // hardware_concurrency() may return 0 when the count is unknown; the floor of 2 covers that.
  return std::max(2, static_cast<int>(std::thread::hardware_concurrency()));
}

// A one-shot wake-up usable from any thread: the sender never waits, and a send that comes
// before the receiver starts waiting is kept.
using Wakeup = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

}  // namespace

Runtime::Runtime() : Runtime(threadCount()) {}

Runtime::Runtime(int threads) : threads_(std::max(1, threads)), io_(threads_), blocking_(2) {}

Runtime::~Runtime() {
  io_.stop();
  // Queued blocking work that has not begun is dropped; join() then waits for what is already
  // running.
  blocking_.stop();
  blocking_.join();
}

Runtime& Runtime::current() {
  Runtime* r = gCurrent.load();
  if (!r) throw std::logic_error("no runtime is running");
  return *r;
}

int Runtime::run(std::function<awaitable<int>()> main) {
  Runtime* previous = gCurrent.exchange(this);
  std::exception_ptr failure;
  int result = 0;
  // The previous run ended in stop(), and without a restart io_.run() would return at once.
  io_.restart();
  asio::co_spawn(io_, main(), [&](std::exception_ptr e, int value) {
    failure = e;
    result = value;
    io_.stop();  // detached tasks (listeners, sessions) end with the main task
  });
  std::vector<std::thread> threads;
  // Starts at 1 because the calling thread also runs the loop: threads_ = 4 spawns three.
  for (int i = 1; i < threads_; ++i) threads.emplace_back([this] { io_.run(); });
  io_.run();
  for (auto& t : threads) t.join();
  gCurrent.store(previous);
  if (failure) std::rethrow_exception(failure);
  return result;
}

// ---------------------------------------------------------------------------------------------

struct AsyncMutex::Waiter {
  explicit Waiter(const asio::any_io_executor& ex) : wake(ex, 1) {}
  Wakeup wake;
  bool granted = false;
};

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& o) noexcept {
  if (this != &o) {
    unlock();
    m_ = std::exchange(o.m_, nullptr);
  }
  return *this;
}

AsyncMutex::Guard::~Guard() {
  unlock();
}

void AsyncMutex::Guard::unlock() {
  // Clearing m_ first makes a second unlock(), or the destructor after it, do nothing.
  if (auto* m = std::exchange(m_, nullptr)) m->release();
}

std::optional<AsyncMutex::Guard> AsyncMutex::tryLock() {
  std::lock_guard lock(m_);
  if (locked_) return std::nullopt;
  locked_ = true;
  return Guard(this);
}

std::size_t AsyncMutex::waiting() {
  std::lock_guard lock(m_);
  return waiters_.size();
}

awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard lock(m_);
    if (!locked_) {
      locked_ = true;
      co_return Guard(this);
    }
    // Queued before the mutex is let go, so a release() from here on finds this waiter; its
    // one-slot channel holds the wake-up until the receive below starts.
    waiter = std::make_shared<Waiter>(ex);
    waiters_.push_back(waiter);
  }
  auto [ec] = co_await waiter->wake.async_receive(asio::as_tuple(use_awaitable));
  if (!ec) co_return Guard(this);
  // Cancelled while waiting: leave the queue, or pass on the lock if it was handed over meanwhile.
  bool handedOver = false;
  {
    std::lock_guard lock(m_);
    handedOver = waiter->granted;
    if (!handedOver) std::erase(waiters_, waiter);
  }
  // Without this, locked_ would stay true with no holder and later lock() calls would never
  // finish. It runs outside the block because release() takes m_ itself.
  if (handedOver) release();
  throw boost::system::system_error(ec);
}

void AsyncMutex::release() {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lock(m_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    next = std::move(waiters_.front());
    waiters_.pop_front();
    next->granted = true;  // the lock stays held; ownership moves to the waiter
  }
  // The shared pointer keeps the channel alive even if the waiting coroutine has been cancelled
  // and dropped its own.
  next->wake.try_send(boost::system::error_code{});
}

// ---------------------------------------------------------------------------------------------

struct CancelSignal::Waiter {
  explicit Waiter(const asio::any_io_executor& ex) : wake(ex, 1) {}
  Wakeup wake;
};

void CancelSignal::cancel() {
  std::deque<std::shared_ptr<Waiter>> waiters;
  {
    std::lock_guard lock(m_);
    // The flag flips under the mutex that wait() holds while testing it, so a task either sees the
    // flag or is in the queue swapped out here. Later calls return early.
    if (cancelled_.exchange(true)) return;
    waiters.swap(waiters_);
  }
  for (auto& w : waiters) w->wake.try_send(boost::system::error_code{});
}

awaitable<void> CancelSignal::wait() {
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard lock(m_);
    if (cancelled_.load()) co_return;
    waiter = std::make_shared<Waiter>(ex);
    waiters_.push_back(waiter);
  }
  auto [ec] = co_await waiter->wake.async_receive(asio::as_tuple(use_awaitable));
  if (!ec) co_return;
  {
    std::lock_guard lock(m_);
    // Finds nothing if cancel() has already taken the queue; the wait still ends with the
    // exception.
    std::erase(waiters_, waiter);
  }
  throw boost::system::system_error(ec);
}

// ---------------------------------------------------------------------------------------------

std::optional<Permits::Permit> Permits::tryAcquire() {
  int n = free_.load();
  while (n > 0) {
    // A failed exchange reloads n. With one permit left and two callers, one stores 0 and the
    // other reads 0 and gets nullopt.
    if (free_.compare_exchange_weak(n, n - 1)) return Permit(this);
  }
  return std::nullopt;
}

awaitable<void> sleepFor(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(use_awaitable);
}

}  // namespace qv
