/*
 * Drives the bucket with made-up clock readings, so nothing sleeps and waits can be compared
 * exactly. The first test runs a table of scripts, each on a new bucket, where every step builds
 * on the balance the earlier ones left. The second feeds it a reading that goes backwards.
 */
#include "base/token_bucket.h"

#include <gtest/gtest.h>

#include <vector>

namespace ds {
namespace {

using std::chrono::milliseconds;

// One step of a scripted run: move the clock by `after`, then act.
struct Step {
  Duration after;
  enum { kReserve, kTryTake, kGiveBack } op;
  Duration wantWait;  // kReserve
  bool wantTaken;     // kTryTake
};

// These builders fill the expectation that the operation does not use with a placeholder, which
// the loop never reads.
Step reserve(Duration after, Duration wantWait) { return {after, Step::kReserve, wantWait, false}; }
Step tryTake(Duration after, bool wantTaken) { return {after, Step::kTryTake, {}, wantTaken}; }
Step giveBack(Duration after) { return {after, Step::kGiveBack, {}, false}; }

TEST(TokenBucketTest, Scripts) {
  struct Case {
    const char* name;
    double rate;
    double burst;
    std::vector<Step> steps;
  };
  // In the give-back case (5 per second, burst 1) two reservations leave -1, the give-back makes
  // it 0, and 200 ms earn 1, so the last reservation waits zero; without the give-back it would
  // wait 200 ms.
  const Case cases[] = {
      {"burst, then reservations queue up at the rate",
       10, 2,
       {reserve(0ms, 0ms),
        reserve(0ms, 0ms),
        reserve(0ms, 100ms),
        reserve(0ms, 200ms),
        // 250 ms later the two reserved tokens are paid and half of the next one has accrued.
        reserve(250ms, 50ms)}},
      {"a long pause refills up to the burst only",
       10, 2,
       {reserve(0ms, 0ms),
        reserve(0ms, 0ms),
        reserve(std::chrono::hours(1), 0ms),
        reserve(0ms, 0ms),
        reserve(0ms, 100ms)}},
      {"tryTake takes whole tokens only and reserves nothing",
       1, 1,
       {tryTake(0ms, true),
        tryTake(0ms, false),
        tryTake(999ms, false),
        tryTake(1ms, true)}},
      {"a given-back reservation frees its token",
       5, 1,
       {reserve(0ms, 0ms),
        reserve(0ms, 200ms),
        giveBack(0ms),
        reserve(200ms, 0ms)}},
      {"give-back stops at the burst",
       5, 1,
       {giveBack(0ms), reserve(0ms, 0ms), reserve(0ms, 200ms)}},
      {"a rate of zero never refills",
       0, 1,
       {reserve(0ms, 0ms),
        reserve(std::chrono::hours(1), Duration::max()),
        tryTake(0ms, false)}},
      {"an empty burst makes the first caller wait",
       10, 0,
       {reserve(0ms, 100ms)}},
      {"waits round to the nearest nanosecond",
       3, 0,
       {reserve(0ms, Duration(333'333'333)),
        reserve(0ms, Duration(666'666'667))}},
  };
  for (const auto& c : cases) {
    // The bucket starts at this same reading, so a first step of 0ms accrues nothing.
    MonoTime now{std::chrono::hours(100)};
    TokenBucket bucket(c.rate, c.burst, now);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      now += s.after;
      switch (s.op) {
        case Step::kReserve:
          EXPECT_EQ(bucket.reserve(now), s.wantWait) << c.name << " step " << i;
          break;
        case Step::kTryTake:
          EXPECT_EQ(bucket.tryTake(now), s.wantTaken) << c.name << " step " << i;
          break;
        case Step::kGiveBack:
          // Nothing is returned to check here; the effect shows in the waits of later
          // reservations.
          bucket.giveBack(now);
          break;
      }
    }
  }
}

// A reading older than the last one (a caller that read the clock before taking its owner's lock)
// adds nothing and takes nothing away.
TEST(TokenBucketTest, AnOlderReadingAddsNothing) {
  MonoTime t0{std::chrono::hours(1)};
  TokenBucket bucket(10, 1, t0);
  EXPECT_EQ(bucket.reserve(t0 + milliseconds(100)), Duration::zero());
  // The first call left the full bucket at 0; this earlier reading earns nothing, so the balance
  // drops to -1 and the wait is 1 / 10 s.
  EXPECT_EQ(bucket.reserve(t0 + milliseconds(50)), milliseconds(100));
  EXPECT_DOUBLE_EQ(bucket.tokens(), -1);
}

}  // namespace
}  // namespace ds
