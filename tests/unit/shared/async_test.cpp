/*
 * Exercises the coroutine mutex, the cancel signal, the permits and the runtime. Most tests use a
 * single io_context on the test's own thread and step it with poll, run_for or run, so that they
 * can look at the state between steps. The small coroutines at the top report through references
 * to the test's local variables, which therefore have to outlive the context's work. Exclusion
 * across threads and the blocking pool are tested on a real Runtime instead.
 */
#include "qv/async.hpp"
#include "qv/deadline.hpp"
#include "qv/error.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using qv::awaitable;

// An exception that ends the task is rethrown in the completion handler, so it leaves run() or
// poll() and fails the test instead of getting lost.
void spawn(asio::io_context& io, awaitable<void> task) {
  asio::co_spawn(io, std::move(task), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
}

// Coroutines take what they use as parameters: a capturing lambda called in place would be
// gone before its coroutine runs.
awaitable<void> lockAndRecord(qv::AsyncMutex& mutex, std::vector<int>& order, int i) {
  auto guard = co_await mutex.lock();
  order.push_back(i);
  // The guard is still held during this sleep, so the next waiter records its number only after
  // this coroutine has ended.
  co_await qv::sleepFor(std::chrono::milliseconds(1));
}

awaitable<void> lockOrGiveUp(qv::AsyncMutex& mutex, bool& gaveUp) {
  auto guard = co_await qv::lockWithin(mutex, std::chrono::milliseconds(5));
  // An empty guard means that the limit passed before the lock came free.
  gaveUp = !guard;
}

awaitable<void> lockAndSet(qv::AsyncMutex& mutex, bool& flag) {
  auto guard = co_await mutex.lock();
  flag = true;
}

awaitable<void> waitAndCount(qv::CancelSignal& signal, int& woken) {
  co_await signal.wait();
  ++woken;
}

awaitable<void> waitOrGiveUp(qv::CancelSignal& signal, bool& gaveUp) {
  auto woken = co_await qv::withinLimit(signal.wait(), std::chrono::milliseconds(1));
  gaveUp = !woken;
}

// One thread, so the order in which tasks start waiting is the order they were spawned.
TEST(AsyncMutexTest, WaitersGetTheLockInArrivalOrder) {
  asio::io_context io;
  qv::AsyncMutex mutex;
  std::vector<int> order;
  auto held = mutex.tryLock();
  ASSERT_TRUE(held);
  EXPECT_FALSE(mutex.tryLock());
  for (int i = 0; i < 5; ++i) {
    spawn(io, lockAndRecord(mutex, order, i));
  }
  // poll runs only what is ready: all five tasks start and queue up, and none gets further while
  // the test holds the lock.
  io.poll();
  EXPECT_TRUE(order.empty());
  held->unlock();
  io.run();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(mutex.tryLock());
}

TEST(AsyncMutexTest, CancelledWaiterLeavesTheQueue) {
  asio::io_context io;
  qv::AsyncMutex mutex;
  auto held = mutex.tryLock();
  bool gaveUp = false;
  bool nextGotIt = false;
  spawn(io, lockOrGiveUp(mutex, gaveUp));
  spawn(io, lockAndSet(mutex, nextGotIt));
  // The first waiter's 5 ms run out well within these 50 ms, while the second has no limit and
  // stays queued.
  io.run_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(gaveUp);
  EXPECT_FALSE(nextGotIt);
  held->unlock();
  // A context that ran out of work is stopped, and run() would then return at once without this
  // call.
  io.restart();
  io.run();
  EXPECT_TRUE(nextGotIt);
  EXPECT_TRUE(mutex.tryLock());
}

// What the lockers share; inside, overlaps and count are only touched under the mutex.
struct Lockers {
  qv::AsyncMutex mutex;
  qv::CancelSignal allDone;
  std::atomic<int> finished = 0;
  int inside = 0;
  int overlaps = 0;
  int count = 0;
};

awaitable<void> lockRepeatedly(Lockers& l) {
  for (int i = 0; i < 200; ++i) {
    auto guard = co_await l.mutex.lock();
    // inside counts the holders, so any value but 1 here means that two threads are in the section
    // together.
    if (++l.inside != 1) ++l.overlaps;
    // Giving up the thread with the lock held lets other lockers run in the middle of the section,
    // where an overlap would show.
    co_await asio::post(co_await asio::this_coro::executor, qv::use_awaitable);
    ++l.count;
    --l.inside;
  }
  // This is changed after the guard is gone, hence the atomic. Only the last of the three lockers
  // sees 3 and raises the signal.
  if (++l.finished == 3) l.allDone.cancel();
}

awaitable<int> threeLockers(Lockers& l) {
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < 3; ++i) asio::co_spawn(ex, lockRepeatedly(l), asio::detached);
  // The lockers are detached, so this wait is what keeps run() from returning before they have
  // finished.
  co_await l.allDone.wait();
  co_return 0;
}

// Many threads: the critical sections never overlap and every increment survives.
TEST(AsyncMutexTest, ExcludesAcrossThreads) {
  qv::Runtime runtime;
  Lockers lockers;
  runtime.run([&lockers] { return threeLockers(lockers); });
  EXPECT_EQ(lockers.overlaps, 0);
  // Three lockers with 200 rounds each.
  EXPECT_EQ(lockers.count, 600);
}

TEST(CancelSignalTest, WakesEveryWaiterAndLaterOnes) {
  asio::io_context io;
  qv::CancelSignal signal;
  int woken = 0;
  for (int i = 0; i < 3; ++i) {
    spawn(io, waitAndCount(signal, woken));
  }
  io.poll();
  EXPECT_EQ(woken, 0);
  EXPECT_FALSE(signal.cancelled());
  // The signal is raised on another thread, but the waiters resume in the poll below, so woken is
  // only touched by this thread.
  std::thread([&] { signal.cancel(); }).join();
  io.poll();
  EXPECT_EQ(woken, 3);
  EXPECT_TRUE(signal.cancelled());
  // The three tasks have ended and left the context stopped. The signal stays cancelled, so the
  // fourth waiter does not block.
  io.restart();
  spawn(io, waitAndCount(signal, woken));
  io.poll();
  EXPECT_EQ(woken, 4);
}

TEST(CancelSignalTest, WaitGivesUpAtItsLimit) {
  asio::io_context io;
  qv::CancelSignal signal;
  bool gaveUp = false;
  spawn(io, waitOrGiveUp(signal, gaveUp));
  io.run();
  EXPECT_TRUE(gaveUp);
  signal.cancel();  // no waiter left behind to wake
}

TEST(PermitsTest, TakenWithoutWaitingAndReturnedOnDrop) {
  qv::Permits permits(2);
  auto a = permits.tryAcquire();
  auto b = permits.tryAcquire();
  EXPECT_TRUE(a && b);
  EXPECT_FALSE(permits.tryAcquire());
  // Returns one of the two permits; c takes it and none is left again.
  a.reset();
  auto c = permits.tryAcquire();
  EXPECT_TRUE(c);
  EXPECT_FALSE(permits.tryAcquire());
}

TEST(RuntimeTest, ReturnsOrRethrowsWhatMainEnds) {
  qv::Runtime runtime;
  EXPECT_EQ(runtime.run([]() -> awaitable<int> { co_return 7; }), 7);
  try {
    runtime.run([]() -> awaitable<int> {
      // Suspending first makes the exception arrive from the event loop and not from the
      // coroutine's first step.
      co_await qv::sleepFor(std::chrono::milliseconds(1));
      throw qv::Error("main failed", 500);
    });
    ADD_FAILURE() << "run() did not rethrow";
  } catch (const qv::Error& e) {
    EXPECT_EQ(e.message(), "main failed");
  }
}

TEST(RuntimeTest, OffloadRunsOnTheBlockingPool) {
  qv::Runtime runtime;
  std::thread::id caller, worker;
  std::string failure;
  int value = runtime.run([&]() -> awaitable<int> {
    caller = std::this_thread::get_id();
    int v = co_await qv::offload([&] {
      worker = std::this_thread::get_id();
      return 41;
    });
    try {
      // The exception is thrown on the pool's thread and has to reach the coroutine that awaits
      // it.
      co_await qv::offload([]() -> int { throw qv::Error("hash failed"); });
    } catch (const qv::Error& e) {
      failure = e.message();
    }
    co_return v + 1;
  });
  EXPECT_EQ(value, 42);
  EXPECT_NE(caller, worker);
  EXPECT_EQ(failure, "hash failed");
  // This thread is outside run(), so it has no current runtime although the object still exists.
  EXPECT_THROW(qv::Runtime::current(), std::logic_error);
}

}  // namespace
