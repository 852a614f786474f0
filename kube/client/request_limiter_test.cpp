#include "kube/client/request_limiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "testing/fake_clock.h"
#include "testing/wait.h"

namespace ds::kube {
namespace {

using ds::testing::joinWithin;
using ds::testing::TestThread;

TEST(RequestLimiterTest, BurstThenSteadyRate) {
  ds::testing::FakeClock clock;
  RequestLimiter limiter(clock, 5, 10);
  for (int i = 0; i < 10; ++i) ASSERT_FALSE(limiter.wait(Context::background()));

  // The 11th token is earned 200 ms later, the 12th another 200 ms on.
  std::atomic<int> done{0};
  TestThread t([&] {
    for (int i = 0; i < 2; ++i) {
      EXPECT_FALSE(limiter.wait(Context::background()));
      ++done;
    }
  });
  ASSERT_TRUE(clock.awaitWaiters(1));
  clock.advance(std::chrono::milliseconds(199));
  EXPECT_EQ(done.load(), 0);
  clock.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(clock.awaitWaiters(1));
  EXPECT_EQ(done.load(), 1);
  clock.advance(std::chrono::milliseconds(200));
  joinWithin(t, "the 12th token to be granted once its 200 ms had passed");
  EXPECT_EQ(done.load(), 2);
}

TEST(RequestLimiterTest, RefillsUpToBurstOnly) {
  ds::testing::FakeClock clock;
  RequestLimiter limiter(clock, 5, 10);
  for (int i = 0; i < 10; ++i) ASSERT_FALSE(limiter.wait(Context::background()));
  clock.advance(std::chrono::hours(1));
  for (int i = 0; i < 10; ++i) ASSERT_FALSE(limiter.wait(Context::background()));
  // Bucket empty again: the next one must wait.
  auto [ctx, cancel] = withCancel(Context::background());
  TestThread t([&, ctx = ctx] { EXPECT_TRUE(isError(limiter.wait(ctx), canceledError())); });
  ASSERT_TRUE(clock.awaitWaiters(1));
  cancel();
  joinWithin(t, "the waiting limiter.wait to return once its context was cancelled");
}

TEST(RequestLimiterTest, CancelledWaitReturnsItsToken) {
  ds::testing::FakeClock clock;
  RequestLimiter limiter(clock, 5, 1);
  ASSERT_FALSE(limiter.wait(Context::background()));
  auto [ctx, cancel] = withCancel(Context::background());
  TestThread t([&, ctx = ctx] { EXPECT_TRUE(isError(limiter.wait(ctx), canceledError())); });
  ASSERT_TRUE(clock.awaitWaiters(1));
  cancel();
  joinWithin(t, "the waiting limiter.wait to return once its context was cancelled");
  // Had the cancelled reservation kept its token, this would need 400 ms, not 200 ms.
  clock.advance(std::chrono::milliseconds(200));
  auto [ctx2, cancel2] = withCancel(Context::background());
  std::atomic<bool> got{false};
  TestThread t2([&, ctx2 = ctx2] { got = !limiter.wait(ctx2); });
  // Either it returns at once, or it would block; give a blocked waiter a chance to show up.
  if (clock.awaitWaiters(1, std::chrono::milliseconds(200))) cancel2();
  joinWithin(t2, "the wait for the returned token to return (at once, or once cancelled)");
  EXPECT_TRUE(got.load());
}

// Tokens accrue on monotonic time: a wall clock jumping forward an hour fills nothing, one jumping
// back an hour does not stop the refill.
TEST(RequestLimiterTest, WallClockStepsNeitherFillNorStallTheBucket) {
  ds::testing::FakeClock clock;
  RequestLimiter limiter(clock, 5, 2);
  for (int i = 0; i < 2; ++i) ASSERT_FALSE(limiter.wait(Context::background()));
  clock.stepWallClock(std::chrono::hours(1));
  std::atomic<int> done{0};
  TestThread t([&] {
    EXPECT_FALSE(limiter.wait(Context::background()));
    ++done;
  });
  if (!clock.awaitWaiters(1)) {  // the bucket must still be empty
    joinWithin(t, "limiter.wait to return without waiting on the clock");
    FAIL() << "the wall step filled the bucket";
  }
  clock.advance(std::chrono::milliseconds(199));
  EXPECT_EQ(done.load(), 0);
  clock.advance(std::chrono::milliseconds(1));
  joinWithin(t, "the token to be granted once 200 ms of monotonic time had passed");

  clock.stepWallClock(-std::chrono::hours(2));
  clock.advance(std::chrono::milliseconds(400));  // two tokens earned
  auto [ctx, cancel] = withCancel(Context::background());
  int immediate = 0;
  TestThread t2([&, ctx = ctx] {
    while (!limiter.wait(ctx)) ++immediate;
  });
  ASSERT_TRUE(clock.awaitWaiters(1));
  cancel();
  joinWithin(t2, "the third limiter.wait to return once its context was cancelled");
  EXPECT_EQ(immediate, 2);
}

TEST(RequestLimiterTest, DoneContextFailsAtOnce) {
  ds::testing::FakeClock clock;
  RequestLimiter limiter(clock, 5, 10);
  auto [ctx, cancel] = withCancel(Context::background());
  cancel();
  EXPECT_TRUE(isError(limiter.wait(ctx), canceledError()));
}

}  // namespace
}  // namespace ds::kube
