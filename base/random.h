// The random source behind every jitter and spread in dirsmith (retry waits, watch time-outs).
// Components take a `Random&` the way they take a `Clock&`, so tests give them a deterministic
// source (testing/fake_random.h) and can pin the exact waits; production passes realRandom().
//
// Identifiers that must not be guessed (UUIDs, base/sys.h) do not come from here.
#pragma once

#include <cstdint>

namespace ds {

// Uniform random numbers. Implementations are thread-safe.
class Random {
 public:
  virtual ~Random() = default;

  // A uniform value in [0, 1).
  virtual double unit() = 0;

  // A uniform integer in [lo, hi); `lo` when the range is empty.
  int64_t uniform(int64_t lo, int64_t hi);
};

// The process's source: a 64-bit Mersenne Twister seeded once from std::random_device, behind a
// mutex. Spreading retries needs no more than that.
Random& realRandom();

}  // namespace ds
