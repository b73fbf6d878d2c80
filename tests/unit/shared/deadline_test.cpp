/*
 * Races coroutines against time limits and checks who wins, what the loser leaves behind and which
 * error the caller sees. Each race is wrapped in a small coroutine that stores its outcome through
 * a pointer, and the test reads it after the io_context has run. Since run() returns only when no
 * work is left, a short running time also proves that the losing timer or operation was cancelled.
 * The tests on locks and on paired operations use the same method.
 */
#include "qv/deadline.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using qv::awaitable;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A failure nobody expected is rethrown from the handler and so leaves io.run() in the test.
void spawn(asio::io_context& io, awaitable<void> task) {
  asio::co_spawn(io, std::move(task), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
}

// Sleeps for `d`, noting whether it was cancelled before that.
awaitable<int> sleepy(Clock::duration d, std::atomic<bool>* cancelled, int value) {
  try {
    co_await qv::sleepFor(d);
  } catch (const boost::system::system_error& e) {
    // Only a cancelled sleep sets the flag. The exception goes on, so the race sees an operation
    // that ended by failing.
    if (e.code() == asio::error::operation_aborted) *cancelled = true;
    throw;
  }
  co_return value;
}

// Fails after a suspension, with a status of its own that must not be mistaken for the time-out's
// 504.
awaitable<int> failing() {
  co_await qv::sleepFor(1ms);
  throw qv::Error("the engine went away", 503);
}

// spawn takes tasks without a value, so the result is written to out, which has to live until the
// task has ended.
awaitable<void> raceInto(awaitable<int> op, Clock::duration limit, std::expected<int, qv::ErrorCode>* out) {
  *out = co_await qv::withinLimit(std::move(op), limit);
}

// The time a finished io_context took: a timer left behind would keep it running.
template <class F>
Clock::duration timed(asio::io_context& io, F start) {
  const auto began = Clock::now();
  start();
  io.run();
  return Clock::now() - began;
}

TEST(WithinLimitTest, TimeLimitCancelsTheOperation) {
  asio::io_context io;
  std::atomic<bool> cancelled = false;
  // This starts with a value, so has_value() turns false only if the race has stored an error.
  std::expected<int, qv::ErrorCode> out = 0;
  const auto took = timed(io, [&] { spawn(io, raceInto(sleepy(30s, &cancelled, 1), 20ms, &out)); });
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), asio::error::timed_out);
  EXPECT_TRUE(cancelled);
  // The bound is far above the 20 ms limit and far below the 30 s sleep, so a slow machine passes
  // and a sleep that was not cancelled fails.
  EXPECT_LT(took, 10s);
}

TEST(WithinLimitTest, OperationFinishingFirstCancelsTheTimer) {
  asio::io_context io;
  std::atomic<bool> cancelled = false;
  std::expected<int, qv::ErrorCode> out = 0;
  const auto took = timed(io, [&] { spawn(io, raceInto(sleepy(1ms, &cancelled, 7), 30s, &out)); });
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, 7);
  EXPECT_FALSE(cancelled);
  EXPECT_LT(took, 10s);  // the 30 s timer did not hold the context
}

awaitable<void> expectThrown(awaitable<int> op, Clock::duration limit, std::string* message, int* status) {
  try {
    co_await qv::withTimeout(std::move(op), limit, "The engine did not answer in time.", 504);
  } catch (const qv::Error& e) {
    *message = e.message();
    *status = e.status();
  }
}

TEST(WithTimeoutTest, OperationFailuresAndTimeOutsBecomeErrors) {
  struct Case {
    const char* name;
    bool fails;
    Clock::duration limit;
    std::string message;
    int status;
  };
  const std::vector<Case> cases = {
      {"own failure passes through", true, 30s, "the engine went away", 503},
      {"time-out is the caller's text", false, 10ms, "The engine did not answer in time.", 504},
  };
  for (const auto& c : cases) {
    // Each case gets its own context, because one that has run to its end is stopped.
    asio::io_context io;
    std::atomic<bool> cancelled = false;
    std::string message;
    int status = 0;
    // failing() ends after 1 ms, well inside its 30 s limit, while the sleep of 30 s runs far past
    // its limit of 10 ms.
    auto op = c.fails ? failing() : sleepy(30s, &cancelled, 1);
    spawn(io, expectThrown(std::move(op), c.limit, &message, &status));
    io.run();
    EXPECT_EQ(message, c.message) << c.name;
    EXPECT_EQ(status, c.status) << c.name;
  }
}

awaitable<void> voidWithin(Clock::duration opTime, Clock::duration limit, qv::ErrorCode* out) {
  // There is no value to return here, so the result only says whether the operation ended in time,
  // and if not, why.
  auto result = co_await qv::withinLimit(qv::sleepFor(opTime), limit);
  *out = result ? qv::ErrorCode{} : result.error();
}

TEST(WithinLimitTest, VoidOperations) {
  asio::io_context io;
  // quick starts as an error and slow as none, so both checks below fail if a race never writes
  // its outcome.
  qv::ErrorCode quick = asio::error::eof, slow;
  spawn(io, voidWithin(1ms, 30s, &quick));
  spawn(io, voidWithin(30s, 10ms, &slow));
  io.run();
  EXPECT_FALSE(quick);
  EXPECT_EQ(slow, asio::error::timed_out);
}

// The caller's own cancellation reaches the raced operation; it is no time-out.
TEST(WithinLimitTest, CallersCancellationReachesTheOperation) {
  asio::io_context io;
  std::atomic<bool> cancelled = false;
  std::exception_ptr failure;
  std::expected<int, qv::ErrorCode> out = 0;
  asio::cancellation_signal stop;
  // The slot ties stop to the outer coroutine. The handler keeps the exception instead of
  // rethrowing it, because ending with one is the expected outcome.
  asio::co_spawn(io, raceInto(sleepy(30s, &cancelled, 1), 30s, &out),
                 asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr e) { failure = e; }));
  asio::steady_timer later(io, 10ms);
  later.async_wait([&](qv::ErrorCode) { stop.emit(asio::cancellation_type::terminal); });
  // Limits the test to 10 s if the cancellation gets lost; the sleep and its limit would both last
  // 30 s.
  io.run_for(10s);
  EXPECT_TRUE(cancelled);
  EXPECT_TRUE(failure);
}

// Many races whose operation and timer end at about the same moment, on two threads: the
// sanitizers see any handler that outlives its race.
TEST(WithinLimitTest, CloseRacesOnTwoThreads) {
  asio::io_context io;
  std::atomic<bool> cancelled = false;
  // The size is fixed before the tasks start, since each of them holds a pointer to its element.
  std::vector<std::expected<int, qv::ErrorCode>> outs(200, 0);
  for (std::size_t i = 0; i < outs.size(); ++i) {
    spawn(io, raceInto(sleepy(1ms, &cancelled, 1), 1ms, &outs[i]));
  }
  std::thread other([&] { io.run(); });
  io.run();
  // The results may be read only after both threads have left run().
  other.join();
  for (const auto& out : outs) {
    // Either side may win, so 1 and a time-out are both right. The aborted sleep's own error must
    // not come through.
    EXPECT_TRUE(out.has_value() ? *out == 1 : out.error() == asio::error::timed_out);
  }
}

// A guard that was obtained is dropped when this coroutine ends, so the lock is free again by the
// time the test reads got.
awaitable<void> lockWithin(qv::AsyncMutex& mutex, Clock::duration limit, bool* got) {
  auto guard = co_await qv::lockWithin(mutex, limit);
  *got = guard.has_value();
}

awaitable<void> lockAndSet(qv::AsyncMutex& mutex, bool* flag) {
  auto guard = co_await mutex.lock();
  *flag = true;
}

TEST(LockWithinTest, GivesUpAndLeavesTheQueue) {
  asio::io_context io;
  qv::AsyncMutex mutex;
  auto held = mutex.tryLock();
  // Both start with the opposite of what is expected of them in the end.
  bool timedGot = true, nextGot = false;
  spawn(io, lockWithin(mutex, 10ms, &timedGot));
  spawn(io, lockAndSet(mutex, &nextGot));
  io.run_for(200ms);
  EXPECT_FALSE(timedGot);
  EXPECT_FALSE(nextGot);
  held->unlock();
  io.restart();
  io.run();
  EXPECT_TRUE(nextGot);  // the waiter that gave up did not keep its place
  bool freeGot = false;
  spawn(io, lockWithin(mutex, 10ms, &freeGot));
  // The last run() left the context stopped. Spawning before this call is fine, but running is
  // not.
  io.restart();
  io.run();
  EXPECT_TRUE(freeGot);
  EXPECT_TRUE(mutex.tryLock());  // and released it again
}

awaitable<void> append(std::vector<std::string>* log, std::string what, Clock::duration after) {
  co_await qv::sleepFor(after);
  log->push_back(std::move(what));
}

awaitable<int> appendThen(std::vector<std::string>* log, int value, bool fail) {
  // One millisecond puts main's end before that of either side operation, which take 20 ms and 30
  // s.
  co_await qv::sleepFor(1ms);
  if (fail) throw qv::Error("main failed");
  log->push_back("main");
  co_return value;
}

awaitable<void> both(std::vector<std::string>* log, Clock::duration sideTime, bool fail, int* out,
                     std::string* error) {
  try {
    *out = co_await qv::bothOf(append(log, "side", sideTime), appendThen(log, 5, fail));
  } catch (const qv::Error& e) {
    *error = e.message();
  }
}

TEST(BothOfTest, WaitsForBothAndCancelsTheSideOnFailure) {
  asio::io_context io;
  std::vector<std::string> log;
  int out = 0;
  std::string error;
  spawn(io, both(&log, 20ms, false, &out, &error));
  io.run();
  EXPECT_EQ(out, 5);
  // The side entry arrives 19 ms or so after main's, so a successful main neither cancels the side
  // nor returns without it.
  EXPECT_EQ(log, (std::vector<std::string>{"main", "side"}));

  log.clear();
  io.restart();
  const auto took = timed(io, [&] { spawn(io, both(&log, 30s, true, &out, &error)); });
  EXPECT_EQ(error, "main failed");
  // Main throws before it logs, and the side's sleep is cut off before its own entry is added.
  EXPECT_TRUE(log.empty());
  EXPECT_LT(took, 10s);
}

}  // namespace
