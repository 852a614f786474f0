/*
 * Exercises contexts together with the clocks they wait on. Most tests use a fake clock: a helper
 * thread goes to sleep, the test waits until the clock counts it as a waiter, then cancels or
 * advances time and joins the thread within a bound. Others count pending callbacks to show that
 * finished children and sleeps unlink themselves from their parent. The last test runs on the real
 * clock and its timer thread.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/thread_annotations.h"
#include "testing/fake_clock.h"
#include "testing/wait.h"

namespace ds {
namespace {

TEST(ContextTest, CancelPropagatesToChildrenOnly) {
  auto parent = withCancel(Context::background());
  auto child = withCancel(parent.ctx);
  auto sibling = withCancel(Context::background());
  EXPECT_FALSE(child.ctx.done());
  // The cancel runs the child's registered callback on this thread before it returns, so the
  // checks below need no waiting.
  parent.cancel();
  EXPECT_TRUE(child.ctx.done());
  EXPECT_TRUE(isError(child.ctx.err(), canceledError()));
  EXPECT_FALSE(sibling.ctx.done());
  EXPECT_FALSE(Context::background().done());
}

TEST(ContextTest, DeadlineOnFakeClock) {
  testing::FakeClock clock;
  auto c = withTimeout(Context::background(), clock, 10s);
  ASSERT_TRUE(c.ctx.deadline().has_value());
  clock.advance(9s);
  EXPECT_FALSE(c.ctx.done());
  clock.advance(1s);
  EXPECT_TRUE(isError(c.ctx.err(), deadlineExceededError()));
  // A child cannot outlive its parent's deadline.
  auto d = withTimeout(Context::background(), clock, 5s);
  // The child asks for an hour, but the earlier of its own and its parent's deadline is kept, here
  // 5 s from now.
  auto e = withTimeout(d.ctx, clock, 1h);
  EXPECT_EQ(*e.ctx.deadline(), *d.ctx.deadline());
}

TEST(ContextTest, SleepEndsEarlyOnCancel) {
  testing::FakeClock clock;
  auto c = withCancel(Context::background());
  std::atomic<int> result{-1};
  testing::TestThread t([&] { result = sleepFor(clock, c.ctx, 1h) ? 1 : 0; });
  // Cancelling before the thread is waiting would only test a sleep on a context that is already
  // done, not the waking of a blocked one.
  ASSERT_TRUE(clock.awaitWaiters(1));
  c.cancel();
  testing::joinWithin(t, "the hour's sleepFor to return once its context was cancelled");
  EXPECT_EQ(result, 0);
}

TEST(ContextTest, FinishedWaitsLeaveNothingOnALongLivedContext) {
  testing::FakeClock clock;
  Context background = Context::background();
  // The background context is one state shared by the whole process, so the test compares against
  // a starting count instead of assuming zero.
  const size_t before = background.pendingCallbacks();
  auto parent = withCancel(background);
  for (int i = 0; i < 100; ++i) {
    // A zero sleep on a live context still registers a callback on the parent and removes it on
    // return, which is the path under test.
    EXPECT_TRUE(sleepFor(clock, parent.ctx, Duration::zero()));
    auto child = withCancel(parent.ctx);
    // Cancelling releases the child's registration on the parent at once, even though the child
    // handle is still in scope.
    child.cancel();
  }
  EXPECT_EQ(parent.ctx.pendingCallbacks(), 0u);
  EXPECT_EQ(background.pendingCallbacks(), before + 1);  // only `parent` itself
  parent.cancel();
  EXPECT_EQ(background.pendingCallbacks(), before);
}

TEST(FakeClockTest, SleepWakesExactlyAtItsTime) {
  testing::FakeClock clock;
  std::atomic<bool> woke{false};
  testing::TestThread t([&] {
    clock.sleep(5s);
    woke = true;
  });
  ASSERT_TRUE(clock.awaitWaiters(1));
  clock.advance(4999ms);
  // Real time, to let a wrongly woken thread set the flag. Without the pause the check could pass
  // merely because that thread had not run yet.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(woke);
  clock.advance(1ms);
  testing::joinWithin(t, "the 5 s sleep to wake once the clock reached its time");
  EXPECT_TRUE(woke);
}

TEST(FakeClockTest, TimersFireInOrderAndCanBeStopped) {
  testing::FakeClock clock;
  std::vector<int> fired;
  // Created out of due order, so the expected {1, 2} shows that firing follows due time. The
  // handles are kept in locals because destroying one stops its timer.
  auto t2 = clock.afterFunc(2s, [&] { fired.push_back(2); });
  auto t1 = clock.afterFunc(1s, [&] { fired.push_back(1); });
  auto t3 = clock.afterFunc(3s, [&] { fired.push_back(3); });
  EXPECT_TRUE(t3->stop());
  clock.advance(10s);
  EXPECT_EQ(fired, (std::vector<int>{1, 2}));
  // The timer has already fired, so there is nothing left to stop.
  EXPECT_FALSE(t1->stop());
}

// advance() moves both readings; a step of the wall reading moves neither timers, waits nor
// deadlines, forward or back.
TEST(FakeClockTest, WallStepsLeaveTimersWaitsAndDeadlinesAlone) {
  testing::FakeClock clock;
  const Time wall0 = clock.now();
  const MonoTime mono0 = clock.monotonicNow();
  clock.advance(3s);
  EXPECT_EQ(clock.now() - wall0, 3s);
  EXPECT_EQ(clock.since(mono0), 3s);

  int fired = 0;
  auto timer = clock.afterFunc(10s, [&] { ++fired; });
  auto deadline = withTimeout(Context::background(), clock, 10s);
  std::atomic<bool> woke{false};
  testing::TestThread sleeper([&] {
    clock.sleep(10s);
    woke = true;
  });
  ASSERT_TRUE(clock.awaitWaiters(3));  // the two timers and the sleeper
  // One hour forward, then two back, leaves the wall reading one hour behind where it would have
  // been, hence 3s - 1h below.
  for (Duration step : {Duration(1h), Duration(-2h)}) {
    clock.stepWallClock(step);
    EXPECT_EQ(fired, 0);
    EXPECT_FALSE(deadline.ctx.done());
    EXPECT_FALSE(woke);
  }
  EXPECT_EQ(clock.now() - wall0, 3s - 1h);
  EXPECT_EQ(clock.since(mono0), 3s);
  // The deadline was set at 3 s on the monotonic reading with a 10 s timeout, which makes 13 s
  // from the start.
  EXPECT_EQ(*deadline.ctx.deadline(), mono0 + 13s);
  clock.advance(10s - 1ms);
  EXPECT_EQ(fired, 0);
  EXPECT_FALSE(deadline.ctx.done());
  clock.advance(1ms);
  // The sleeper sets the flag on its own thread after waking, so it must be joined before the flag
  // is checked.
  testing::joinWithin(sleeper, "the 10 s sleep to wake once the clock had advanced 10 s");
  EXPECT_EQ(fired, 1);
  EXPECT_TRUE(deadline.ctx.done());
  EXPECT_TRUE(woke);
}

}  // namespace
}  // namespace ds

namespace ds {
namespace {

// The real clock's timer thread waits for the earliest timer; stopping that timer meanwhile must
// neither crash the thread (it once read the erased entry) nor keep later timers from firing.
TEST(RealClockTest, StoppingTheTimerBeingWaitedForKeepsOthersRunning) {
  Clock& clock = realClock();
  auto far = clock.afterFunc(1h, [] {});
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the timer thread waits on `far`
  // Destroying the handle stops the timer and erases the map entry whose due time the thread is
  // waiting for.
  far.reset();
  Mutex mu;
  std::condition_variable cv;
  bool fired = false;  // under mu
  auto soon = clock.afterFunc(1ms, [&] {
    MutexLock lock(mu);
    fired = true;
    cv.notify_all();
  });
  MutexLock lock(mu);
  // The predicate also covers a callback that fired before this wait began, whose notification
  // would otherwise be missed.
  EXPECT_TRUE(cv.wait_for(lock.native(), std::chrono::seconds(10), [&] { return fired; }));
}

}  // namespace
}  // namespace ds
