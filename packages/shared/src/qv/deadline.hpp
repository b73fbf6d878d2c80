// Time limits and "both at once" for coroutines, built from a steady timer and a cancellation
// slot. This is also the one place that records how coroutine code must be written for GCC 12,
// whose coroutine support miscompiles some shapes (each rule below was seen to corrupt memory):
//
//  - No awaitable operators: asio::experimental::awaitable_operators (`a || b`, `a && b`)
//    corrupt the second coroutine's arguments. Use withTimeout/withinLimit and bothOf below.
//  - No closures in coroutines: no capturing lambda that is a coroutine or is awaited inside
//    one, and no closure passed by value to a coroutine: the captures are destroyed twice. Pass
//    state as coroutine parameters (shared_ptr when it must outlive the caller), or carry the
//    closure in a plain completion chain as offload() does; completion handlers here are named
//    function objects.
//  - Await into a local: no co_await inside an if condition, a conditional expression or a
//    braced initialiser: the result is freed too early or twice.
//  - Name awaited arguments: no braced or aggregate temporary passed into an awaited call.
#pragma once

#include "qv/async.hpp"
#include "qv/error.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>

#include <expected>
#include <string>

namespace qv {

using ErrorCode = boost::system::error_code;

namespace detail {

// What the timer and the raced operation share; touched only on the race's strand.
struct Race {
  explicit Race(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  asio::cancellation_signal signal;
  bool done = false;
  bool expired = false;
  void cancel(asio::cancellation_type type) {
    if (!done) signal.emit(type);
  }
};

struct Expire {
  std::shared_ptr<Race> race;
  void operator()(const ErrorCode& ec) const {
    if (ec) return;  // the operation ended first
    race->expired = true;
    race->cancel(asio::cancellation_type::terminal);
  }
};

struct Cancel {
  std::shared_ptr<Race> race;
  asio::cancellation_type type;
  void operator()() const { race->cancel(type); }
};

// Passes the caller's own cancellation on to the raced operation, on the race's strand; one that
// comes after the race has ended finds it done.
struct Forward {
  std::shared_ptr<Race> race;
  void operator()(asio::cancellation_type type) const {
    asio::dispatch(race->timer.get_executor(), Cancel{race, type});
  }
};

template <class T>
using Limited = std::expected<T, ErrorCode>;

// Runs on a strand of its own, so the timer's handler and the operation's completion never
// overlap. A value the operation produced is kept even when the timer fired meanwhile.
template <class T>
awaitable<Limited<T>> raceOnStrand(awaitable<T> op, std::chrono::steady_clock::duration limit,
                                   std::shared_ptr<Race> race) {
  auto strand = co_await asio::this_coro::executor;
  race->timer.expires_after(limit);
  race->timer.async_wait(Expire{race});
  auto token = asio::bind_cancellation_slot(race->signal.slot(), asio::as_tuple(use_awaitable));
  auto outcome = co_await asio::co_spawn(strand, std::move(op), token);
  race->done = true;
  race->timer.cancel();
  const std::exception_ptr failure = std::get<0>(outcome);
  if (failure && race->expired) co_return std::unexpected(ErrorCode(asio::error::timed_out));
  if (failure) std::rethrow_exception(failure);
  if constexpr (std::is_void_v<T>) {
    co_return Limited<T>{};
  } else {
    co_return Limited<T>(std::move(std::get<1>(outcome)));
  }
}

struct Joined {
  explicit Joined(const asio::any_io_executor& ex) : wake(ex, 1) {}
  asio::experimental::concurrent_channel<void(ErrorCode)> wake;
  asio::cancellation_signal signal;
  std::exception_ptr failure;
  bool ended = false;
};

struct JoinedEnd {
  std::shared_ptr<Joined> joined;
  void operator()(std::exception_ptr e) const {
    joined->ended = true;
    joined->failure = e;
    joined->wake.try_send(ErrorCode{});
  }
};

}  // namespace detail

// The operation's result, or asio::error::timed_out once `limit` has passed; the operation is
// then cancelled (terminal) through its cancellation slot and has ended when this returns. Its
// own exceptions propagate. For the data plane, where a time-out is a normal event.
template <class T>
awaitable<std::expected<T, ErrorCode>> withinLimit(awaitable<T> op,
                                                   std::chrono::steady_clock::duration limit) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto race = std::make_shared<detail::Race>(strand);
  // The caller's cancellation goes through Forward, which holds the race: co_spawn's own
  // forwarding keeps a bare pointer into the spawned state, and a cancellation arriving as the
  // race ends used it after it was freed.
  auto state = co_await asio::this_coro::cancellation_state;
  auto slot = state.slot();
  if (slot.is_connected()) slot.assign(detail::Forward{race});
  const asio::cancellation_slot none;
  auto token = asio::bind_cancellation_slot(none, use_awaitable);
  auto result = co_await asio::co_spawn(strand, detail::raceOnStrand(std::move(op), limit, race), token);
  if (slot.is_connected()) slot.clear();
  co_return result;
}

// As withinLimit, for the control plane: a time-out is thrown as Error(message, status).
template <class T>
awaitable<T> withTimeout(awaitable<T> op, std::chrono::steady_clock::duration limit, std::string message,
                         int status = 504) {
  auto result = co_await withinLimit(std::move(op), limit);
  if (!result) throw Error(std::move(message), status);
  if constexpr (!std::is_void_v<T>) co_return std::move(*result);
}

// Runs `side` beside `main` and returns main's result once both have ended. When main fails,
// side is cancelled and awaited before main's failure propagates; a failure of side alone is
// rethrown after main's end. Call it on a strand (or a one-thread context): side is started on
// the caller's executor.
template <class T>
awaitable<T> bothOf(awaitable<void> side, awaitable<T> main) {
  auto ex = co_await asio::this_coro::executor;
  auto joined = std::make_shared<detail::Joined>(ex);
  asio::co_spawn(ex, std::move(side),
                 asio::bind_cancellation_slot(joined->signal.slot(), detail::JoinedEnd{joined}));
  std::exception_ptr mainFailure;
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(main);
      value = true;
    } else {
      value = co_await std::move(main);
    }
  } catch (...) {
    mainFailure = std::current_exception();
    if (!joined->ended) joined->signal.emit(asio::cancellation_type::terminal);
  }
  auto [ec] = co_await joined->wake.async_receive(asio::as_tuple(use_awaitable));
  (void)ec;
  if (mainFailure) std::rethrow_exception(mainFailure);
  if (joined->failure) std::rethrow_exception(joined->failure);
  if constexpr (!std::is_void_v<T>) co_return std::move(*value);
}

// As mutex.lock(), giving up after `limit`: nullopt then, and the waiter has left the queue.
inline awaitable<std::optional<AsyncMutex::Guard>> lockWithin(AsyncMutex& mutex,
                                                              std::chrono::steady_clock::duration limit) {
  auto held = co_await withinLimit(mutex.lock(), limit);
  if (!held) co_return std::nullopt;
  co_return std::move(*held);
}

}  // namespace qv
