// The group's wait wakes when its last member ends, whichever way that member started, and
// gives up at its limit while one is left.
#include "qv/task_group.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace {

namespace asio = boost::asio;
using qv::awaitable;

awaitable<void> untilSignalled(qv::CancelSignal& signal) {
  co_await signal.wait();
}

// Leaves out unset until the wait returns, so a test can tell a wait still pending from one that
// answered false.
awaitable<void> waitFor(qv::TaskGroup& group, std::chrono::milliseconds limit, std::optional<bool>& out) {
  out = co_await group.emptyWithin(limit);
}

awaitable<void> raise(qv::CancelSignal& signal) {
  signal.cancel();
  co_return;
}

void spawn(asio::io_context& io, awaitable<void> task) {
  // Rethrowing in the completion handler carries a failure out of the io_context's run or poll
  // call into the test.
  asio::co_spawn(io, std::move(task), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
}

TEST(TaskGroupTest, WaitWakesWhenTheLastMemberEnds) {
  asio::io_context io;
  qv::TaskGroup group;
  qv::CancelSignal first;
  group.spawn(io.get_executor(), untilSignalled(first), qv::log::TaskEnd{"test", "member failed"});
  // A member that is no coroutine counts until its Member object is destroyed; the optional lets
  // the test choose that moment with reset().
  std::optional<qv::TaskGroup::Member> outside(group.join());
  EXPECT_EQ(group.running(), 2u);
  std::optional<bool> empty;
  spawn(io, waitFor(group, std::chrono::minutes(5), empty));
  // poll() runs what is ready without blocking, so the wait has begun and is suspended when it is
  // checked.
  io.poll();
  EXPECT_FALSE(empty) << "woke while members were running";
  spawn(io, raise(first));
  while (group.running() > 1) io.run_one();
  io.poll();
  EXPECT_FALSE(empty) << "woke while the outside member was running";
  outside.reset();
  // run() returns only when no work is left, so a missed wake-up would hold it for the five-minute
  // limit.
  io.run();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(*empty);
  EXPECT_EQ(group.running(), 0u);
}

TEST(TaskGroupTest, AnEmptyGroupAnswersAtOnceAndAHeldOneAtTheLimit) {
  asio::io_context io;
  qv::TaskGroup group;
  std::optional<bool> empty;
  spawn(io, waitFor(group, std::chrono::minutes(5), empty));
  io.run();
  EXPECT_EQ(empty, true);
  auto held = group.join();
  empty.reset();
  // The earlier run() ended for lack of work and left the context stopped; without a restart the
  // next one would return at once and leave empty unset.
  io.restart();
  spawn(io, waitFor(group, std::chrono::milliseconds(10), empty));
  io.run();
  EXPECT_EQ(empty, false);
}

}  // namespace
