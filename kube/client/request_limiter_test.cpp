#include "kube/client/request_limiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "testing/fake_clock.h"

namespace ds::kube {
namespace {

TEST(RequestLimiterTest, BurstThenSteadyRate) {
  ds::testing::FakeClock clock;
  RequestLimiter limiter(clock, 5, 10);
  for (int i = 0; i < 10; ++i) ASSERT_FALSE(limiter.wait(Context::background()));

  // The 11th token is earned 200 ms later, the 12th another 200 ms on.
  std::atomic<int> done{0};
  std::thread t([&] {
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
  t.join();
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
  std::thread t([&, ctx = ctx] { EXPECT_TRUE(isError(limiter.wait(ctx), canceledError())); });
  ASSERT_TRUE(clock.awaitWaiters(1));
  cancel();
  t.join();
}

TEST(RequestLimiterTest, CancelledWaitReturnsItsToken) {
  ds::testing::FakeClock clock;
  RequestLimiter limiter(clock, 5, 1);
  ASSERT_FALSE(limiter.wait(Context::background()));
  auto [ctx, cancel] = withCancel(Context::background());
  std::thread t([&, ctx = ctx] { EXPECT_TRUE(isError(limiter.wait(ctx), canceledError())); });
  ASSERT_TRUE(clock.awaitWaiters(1));
  cancel();
  t.join();
  // Had the cancelled reservation kept its token, this would need 400 ms, not 200 ms.
  clock.advance(std::chrono::milliseconds(200));
  auto [ctx2, cancel2] = withCancel(Context::background());
  std::atomic<bool> got{false};
  std::thread t2([&, ctx2 = ctx2] { got = !limiter.wait(ctx2); });
  // Either it returns at once, or it would block; give a blocked waiter a chance to show up.
  if (clock.awaitWaiters(1, std::chrono::milliseconds(200))) cancel2();
  t2.join();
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
  std::thread t([&] {
    EXPECT_FALSE(limiter.wait(Context::background()));
    ++done;
  });
  if (!clock.awaitWaiters(1)) {  // the bucket must still be empty
    t.join();
    FAIL() << "the wall step filled the bucket";
  }
  clock.advance(std::chrono::milliseconds(199));
  EXPECT_EQ(done.load(), 0);
  clock.advance(std::chrono::milliseconds(1));
  t.join();

  clock.stepWallClock(-std::chrono::hours(2));
  clock.advance(std::chrono::milliseconds(400));  // two tokens earned
  auto [ctx, cancel] = withCancel(Context::background());
  int immediate = 0;
  std::thread t2([&, ctx = ctx] {
    while (!limiter.wait(ctx)) ++immediate;
  });
  ASSERT_TRUE(clock.awaitWaiters(1));
  cancel();
  t2.join();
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
