/*
 * Checks the exact waits that schedules produce, with a fake random source supplying fixed draws
 * so that jittered results can be compared for equality. Two tables drive fresh walks, one
 * comparing successive next() results and the other counting calls until reachedCap(). The
 * remaining tests cover reset() and the helpers that work without a walk.
 */
#include "base/backoff.h"

#include <gtest/gtest.h>

#include <vector>

#include "testing/fake_random.h"

namespace ds {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(BackoffTest, SuccessiveWaits) {
  struct Case {
    const char* name;
    BackoffSchedule schedule;
    double random;               // what the random source hands out
    std::vector<Duration> want;  // successive next() results
  };
  // In "upward jitter" the draw 0.5 times jitter 0.5 adds a quarter: 10 s gives 12.5 s and 20 s
  // gives 25 s. Had growth started from the jittered wait, the second would be 31.25 s. In "jitter
  // on the capped wait" the extra comes after the cut, so 3 s becomes 4.5 s, above the cap.
  const Case cases[] = {
      {"flat", {.initial = 10s, .factor = 1.0}, 0, {10s, 10s, 10s, 10s}},
      {"factor zero keeps it", {.initial = 3s, .factor = 0}, 0, {3s, 3s, 3s}},
      {"doubling", {.initial = 1s, .factor = 2.0}, 0, {1s, 2s, 4s, 8s}},
      {"cap", {.initial = 1s, .factor = 2.0, .cap = 3s}, 0, {1s, 2s, 3s, 3s}},
      {"growth from the previous wait", {.initial = 100ms, .factor = 1.5}, 0,
       {100ms, 150ms, 225ms, milliseconds(337) + std::chrono::microseconds(500)}},
      // The informer's list and watch retries.
      {"informer, no spread", {.initial = 1s, .factor = 2, .cap = 30s, .jitter = 0.2, .centredJitter = true},
       0.5, {1s, 2s, 4s, 8s, 16s, 30s, 30s}},
      {"centred jitter, below the wait", {.initial = 10s, .jitter = 0.2, .centredJitter = true},
       0.25, {9s, 9s}},
      {"centred jitter, high side", {.initial = 10s, .jitter = 0.2, .centredJitter = true}, 0.75,
       {11s, 11s}},
      {"upward jitter", {.initial = 10s, .factor = 2, .jitter = 0.5}, 0.5, {12500ms, 25s}},
      {"jitter on the capped wait", {.initial = 2s, .factor = 2, .cap = 3s, .jitter = 1}, 0.5,
       {3s, 4500ms, 4500ms}},
  };
  for (const auto& c : cases) {
    testing::FakeRandom random({c.random});
    Backoff b(c.schedule, random);
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(b.next(), c.want[i]) << c.name << " wait " << i;
    }
  }
}

TEST(BackoffTest, CapIsReachedOnlyByGrowth) {
  struct Case {
    const char* name;
    BackoffSchedule schedule;
    int waitsBeforeCap;  // next() calls until reachedCap(); -1: never within 10
  };
  // The flag describes the wait that comes next. Doubling from 1 s with a 3 s cap, the second call
  // returns 2 s, grows the stored wait to 4 s, cuts it to 3 s and sets the flag. With factor 0 no
  // growth step runs, and a shrinking 5 s is already 2.5 s when it is compared.
  const Case cases[] = {
      {"doubling to 3 s", {.initial = 1s, .factor = 2, .cap = 3s}, 2},
      {"growing exactly onto the cap", {.initial = 1s, .factor = 2, .cap = 4s}, 3},
      {"no cap", {.initial = 1s, .factor = 2}, -1},
      {"no growth", {.initial = 5s, .factor = 0, .cap = 3s}, -1},
      {"shrinking", {.initial = 5s, .factor = 0.5, .cap = 3s}, -1},
  };
  for (const auto& c : cases) {
    testing::FakeRandom random;
    Backoff b(c.schedule, random);
    int got = -1;
    for (int i = 1; i <= 10 && got < 0; ++i) {
      b.next();
      if (b.reachedCap()) got = i;
    }
    EXPECT_EQ(got, c.waitsBeforeCap) << c.name;
  }
}

TEST(BackoffTest, ResetStartsOverAndJitterDrawsOnlyWhenThereIsSome) {
  testing::FakeRandom random;
  Backoff b({.initial = 1s, .factor = 2, .cap = 3s}, random);
  b.next();
  b.next();
  EXPECT_TRUE(b.reachedCap());
  b.reset();
  EXPECT_FALSE(b.reachedCap());
  EXPECT_EQ(b.next(), 1s);
  // With jitter 0, jittered() returns before it touches the random source.
  EXPECT_EQ(random.calls(), 0u);
}

TEST(BackoffTest, CappedAndWithJitter) {
  // The draw of 0.5 makes the jittered result below 2 s + 2 s × 1.2 × 0.5 = 3.2 s.
  testing::FakeRandom random({0.5});
  const BackoffSchedule s{.initial = 1s, .cap = 10s};
  EXPECT_EQ(s.capped(30s), 10s);
  EXPECT_EQ(s.capped(4s), 4s);
  EXPECT_EQ(BackoffSchedule{}.capped(30s), 30s);  // no cap
  // The leader elector's retry: the period plus up to 1.2 times it.
  EXPECT_EQ(withJitter(2s, 1.2, random), 3200ms);
  // A factor of 0 returns the duration unchanged, without a draw.
  EXPECT_EQ(withJitter(2s, 0, random), 2s);
}

}  // namespace
}  // namespace ds
