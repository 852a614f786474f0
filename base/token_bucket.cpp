/*
 * Accrual is worked out lazily: each operation credits the time since the last one through
 * refill(), then changes the balance.
 */
#include "base/token_bucket.h"

#include <algorithm>
#include <cmath>

namespace ds {

TokenBucket::TokenBucket(double rate, double burst, MonoTime now)
    : rate_(rate), burst_(burst), tokens_(burst), last_(now) {}

void TokenBucket::refill(MonoTime now) {
  // Leaving last_ alone here keeps an interval already credited from being credited again.
  if (now <= last_) return;
  if (rate_ > 0) {
    const double elapsed = std::chrono::duration<double>(now - last_).count();
    tokens_ = std::min(burst_, tokens_ + elapsed * rate_);
  }
  last_ = now;
}

bool TokenBucket::tryTake(MonoTime now) {
  refill(now);
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

Duration TokenBucket::reserve(MonoTime now) {
  refill(now);
  tokens_ -= 1;
  if (tokens_ >= 0) return Duration::zero();
  if (rate_ <= 0) return Duration::max();
  // At 10 per second, a balance of -2 gives 200,000,000 ns.
  return Duration(static_cast<Duration::rep>(std::llround(-tokens_ / rate_ * 1e9)));
}

void TokenBucket::giveBack(MonoTime now) {
  refill(now);
  tokens_ = std::min(burst_, tokens_ + 1);
}

}  // namespace ds
