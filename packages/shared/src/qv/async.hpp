// Coroutine building blocks shared by every mode: the runtime that drives them, a FIFO mutex,
// a cancellation signal, permits taken without waiting, and a hop to the blocking pool.
#pragma once

#include <boost/asio.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <variant>

namespace qv {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::awaitable;
using asio::use_awaitable;

// One io_context driven by max(2, hardware threads) threads, plus a separate pool for
// blocking work (Argon2, waiting for children, large file hashing).
class Runtime {
 public:
  Runtime();
  // With `threads` I/O threads (at least 1) in place of the default.
  explicit Runtime(int threads);
  ~Runtime();
  asio::io_context& io() { return io_; }
  asio::thread_pool& blocking() { return blocking_; }
  // Runs main on the io_context until it finishes; rethrows what escapes it.
  int run(std::function<awaitable<int>()> main);
  static Runtime& current();  // the runtime whose run() is active

 private:
  int threads_;
  asio::io_context io_;
  asio::thread_pool blocking_;
};

namespace detail {
template <class R>
struct OffloadSignature {
  using type = void(std::exception_ptr, R);
};
template <>
struct OffloadSignature<void> {
  using type = void(std::exception_ptr);
};
}  // namespace detail

// Runs f on the blocking pool and resumes the caller on its own executor with f's result
// (or its exception). Not a coroutine itself: f travels inside a plain completion chain
// ("no closures in coroutines", qv/deadline.hpp).
template <class F>
auto offload(F f) -> awaitable<decltype(f())> {
  using R = decltype(f());
  static_assert(std::is_void_v<R> || std::is_default_constructible_v<R>);
  return asio::async_initiate<decltype(use_awaitable), typename detail::OffloadSignature<R>::type>(
      [f = std::move(f)](auto handler) mutable {
        asio::post(Runtime::current().blocking(), [f = std::move(f), handler = std::move(handler)]() mutable {
          std::exception_ptr failure;
          auto home = asio::get_associated_executor(handler);
          if constexpr (std::is_void_v<R>) {
            try {
              f();
            } catch (...) {
              failure = std::current_exception();
            }
            asio::dispatch(
                home, [handler = std::move(handler), failure]() mutable { std::move(handler)(failure); });
          } else {
            R value{};
            try {
              value = f();
            } catch (...) {
              failure = std::current_exception();
            }
            asio::dispatch(home, [handler = std::move(handler), failure, value = std::move(value)]() mutable {
              std::move(handler)(failure, std::move(value));
            });
          }
        });
      },
      use_awaitable);
}

// First-in-first-out mutex for coroutines; the guard releases it.
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept;
    ~Guard();
    void unlock();
    bool owns() const { return m_ != nullptr; }

   private:
    AsyncMutex* m_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  awaitable<Guard> lock();
  std::optional<Guard> tryLock();
  // Tasks queued behind the holder (a lock() in flight may not have queued yet).
  std::size_t waiting();

 private:
  friend class Guard;
  void release();
  struct Waiter;
  std::mutex m_;
  bool locked_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

// Set once; every task waiting on it wakes.
class CancelSignal {
 public:
  void cancel();
  bool cancelled() const { return cancelled_.load(); }
  awaitable<void> wait();

 private:
  struct Waiter;
  std::atomic<bool> cancelled_{false};
  std::mutex m_;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

// A counting semaphore whose permits are only ever taken without waiting.
class Permits {
 public:
  class Permit {
   public:
    Permit() = default;
    explicit Permit(Permits* p) : p_(p) {}
    Permit(Permit&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Permit& operator=(Permit&&) = delete;
    ~Permit() {
      if (p_) p_->free_.fetch_add(1);
    }

   private:
    Permits* p_ = nullptr;
  };
  explicit Permits(int count) : free_(count) {}
  std::optional<Permit> tryAcquire();

 private:
  std::atomic<int> free_;
};

// Sleeps for d on the current executor.
awaitable<void> sleepFor(std::chrono::steady_clock::duration d);

}  // namespace qv
