/*
 * Produces retry waits in two ways: grown() computes the wait for a given step directly as a
 * power, while next() multiplies a stored wait one step at a time. next() applies jitter only to
 * the value it returns, so the random part never feeds into later growth.
 */
#include "base/backoff.h"

#include <algorithm>
#include <cmath>

namespace ds {

Duration withJitter(Duration d, double maxFactor, Random& random) {
  if (maxFactor <= 0) return d;
  return d + std::chrono::duration_cast<Duration>(d * (maxFactor * random.unit()));
}

Duration BackoffSchedule::capped(Duration d) const {
  return cap > Duration::zero() ? std::min(d, cap) : d;
}

Duration BackoffSchedule::jittered(Duration d, Random& random) const {
  if (jitter <= 0) return d;
  if (!centredJitter) return withJitter(d, jitter, random);
  // A draw of 0.25 with jitter 0.2 gives 1 - 0.2 + 0.1 = 0.9, so 10 s becomes 9 s.
  const double scale = 1 - jitter + 2 * jitter * random.unit();
  return std::chrono::duration_cast<Duration>(d * scale);
}

Duration BackoffSchedule::grown(int steps) const {
  if (factor == 0 || steps <= 0) return capped(initial);
  const double wait = static_cast<double>(initial.count()) * std::pow(factor, steps);
  const Duration ceiling = cap > Duration::zero() ? cap : Duration::max();
  // Written as a negated less-than so that a NaN product also ends at the ceiling. Checking before
  // the cast matters, because converting an out-of-range double to an integer is undefined.
  if (!(wait < static_cast<double>(ceiling.count()))) return ceiling;
  return Duration(static_cast<Duration::rep>(wait));
}

Backoff::Backoff(const BackoffSchedule& schedule, Random& random)
    : schedule_(schedule), random_(&random) {
  reset();
}

void Backoff::reset() {
  current_ = schedule_.initial;
  reachedCap_ = false;
}

Duration Backoff::next() {
  const Duration wait = current_;
  if (schedule_.factor != 0 && !reachedCap_) {
    // Each wait grows from the previous one (not from `initial`), as the schedule describes.
    current_ = std::chrono::duration_cast<Duration>(current_ * schedule_.factor);
    // Strictly greater, so a wait landing exactly on the cap sets the flag only at the following
    // growth.
    if (schedule_.cap > Duration::zero() && current_ > schedule_.cap) {
      current_ = schedule_.cap;
      reachedCap_ = true;
    }
  }
  return schedule_.jittered(wait, *random_);
}

}  // namespace ds
