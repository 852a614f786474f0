// Back-off schedules: how far apart retries of one operation lie. The volume store's save loop, the
// informer's list and watch retries and the API client's retries of throttled requests all use
// this one type.
#pragma once

#include "base/clock.h"
#include "base/random.h"

namespace ds {

// The first wait is `initial`; each later wait is the previous one times `factor` (0 leaves it
// unchanged). When `cap` is above zero, a wait that grows past it is cut to it, and the waits stay
// there from then on. Jitter then spreads each wait w at random: up to `jitter` × w is added, or, when
// `centredJitter` is set, w is scaled by a value in [1 − jitter, 1 + jitter).
struct BackoffSchedule {
  Duration initial{};
  double factor = 0;
  Duration cap{};
  double jitter = 0;
  bool centredJitter = false;

  // `d` cut to the cap (when there is one).
  Duration capped(Duration d) const;
  // `d` spread by the jitter, drawing from `random` only when there is jitter.
  Duration jittered(Duration d, Random& random) const;
  // The wait after `steps` growths, before jitter: initial × factor^steps, cut to the cap (also
  // when the product leaves the range of Duration), for callers that keep a count of failures
  // rather than a walk.
  Duration grown(int steps) const;
};

// Walks a schedule: the successive waits of one retry loop. Not thread-safe; every loop keeps its
// own.
class Backoff {
 public:
  // `random` must outlive the walk.
  explicit Backoff(const BackoffSchedule& schedule, Random& random = realRandom());

  // The next wait, jitter included; the walk moves on.
  Duration next();
  // Whether the waits have grown to the cap: every later one equals it, before jitter.
  bool reachedCap() const { return reachedCap_; }
  // Back to the first wait, as after a success.
  void reset();

 private:
  BackoffSchedule schedule_;
  Random* random_;
  Duration current_;  // the next wait before jitter
  bool reachedCap_ = false;
};

// `d` plus a random extra of up to `maxFactor` × `d`: a value in [d, d + maxFactor·d).
Duration withJitter(Duration d, double maxFactor, Random& random);

}  // namespace ds
