#include "qv/async.hpp"
#include "qv/error.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

using namespace boost::asio::experimental::awaitable_operators;
namespace asio = boost::asio;
using qv::awaitable;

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
  co_await qv::sleepFor(std::chrono::milliseconds(1));
}

awaitable<void> lockOrGiveUp(qv::AsyncMutex& mutex, bool& gaveUp) {
  auto result = co_await (mutex.lock() || qv::sleepFor(std::chrono::milliseconds(5)));
  gaveUp = result.index() == 1;
}

awaitable<void> lockAndSet(qv::AsyncMutex& mutex, bool& flag) {
  auto guard = co_await mutex.lock();
  flag = true;
}

awaitable<void> waitAndCount(qv::CancelSignal& signal, int& woken) {
  co_await signal.wait();
  ++woken;
}

awaitable<void> waitOrSleep(qv::CancelSignal& signal, std::size_t& winner) {
  auto r = co_await (signal.wait() || qv::sleepFor(std::chrono::milliseconds(1)));
  winner = r.index();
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
  io.run_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(gaveUp);
  EXPECT_FALSE(nextGotIt);
  held->unlock();
  io.restart();
  io.run();
  EXPECT_TRUE(nextGotIt);
  EXPECT_TRUE(mutex.tryLock());
}

// Many threads: the critical sections never overlap and every increment survives.
TEST(AsyncMutexTest, ExcludesAcrossThreads) {
  qv::Runtime runtime;
  qv::AsyncMutex mutex;
  int inside = 0;
  int overlaps = 0;
  int count = 0;
  runtime.run([&]() -> awaitable<int> {
    auto worker = [&]() -> awaitable<void> {
      for (int i = 0; i < 200; ++i) {
        auto guard = co_await mutex.lock();
        if (++inside != 1) ++overlaps;
        co_await asio::post(co_await asio::this_coro::executor, qv::use_awaitable);
        ++count;
        --inside;
      }
    };
    auto ex = co_await asio::this_coro::executor;
    co_await (asio::co_spawn(ex, worker(), qv::use_awaitable) &&
              asio::co_spawn(ex, worker(), qv::use_awaitable) &&
              asio::co_spawn(ex, worker(), qv::use_awaitable));
    co_return 0;
  });
  EXPECT_EQ(overlaps, 0);
  EXPECT_EQ(count, 600);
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
  std::thread([&] { signal.cancel(); }).join();
  io.poll();
  EXPECT_EQ(woken, 3);
  EXPECT_TRUE(signal.cancelled());
  io.restart();
  spawn(io, waitAndCount(signal, woken));
  io.poll();
  EXPECT_EQ(woken, 4);
}

TEST(CancelSignalTest, WaitLosesToOtherWork) {
  asio::io_context io;
  qv::CancelSignal signal;
  std::size_t winner = 99;
  spawn(io, waitOrSleep(signal, winner));
  io.run();
  EXPECT_EQ(winner, 1u);
  signal.cancel();  // no waiter left behind to wake
}

TEST(PermitsTest, TakenWithoutWaitingAndReturnedOnDrop) {
  qv::Permits permits(2);
  auto a = permits.tryAcquire();
  auto b = permits.tryAcquire();
  EXPECT_TRUE(a && b);
  EXPECT_FALSE(permits.tryAcquire());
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
      co_await qv::offload([]() -> int { throw qv::Error("hash failed"); });
    } catch (const qv::Error& e) {
      failure = e.message();
    }
    co_return v + 1;
  });
  EXPECT_EQ(value, 42);
  EXPECT_NE(caller, worker);
  EXPECT_EQ(failure, "hash failed");
  EXPECT_THROW(qv::Runtime::current(), std::logic_error);
}

}  // namespace
