#include "kube/request_limiter.h"

#include <algorithm>
#include <chrono>

namespace ds::kube {

RequestLimiter::RequestLimiter(Clock& clock, double qps, int burst)
    : clock_(clock),
      qps_(qps > 0 ? qps : 1),
      burst_(burst > 0 ? burst : 1),
      tokens_(burst_),
      last_(clock.monotonicNow()) {}

void RequestLimiter::refillLocked(MonoTime now) {
  if (now > last_) {
    double elapsed = std::chrono::duration<double>(now - last_).count();
    tokens_ = std::min(burst_, tokens_ + elapsed * qps_);
    last_ = now;
  }
}

Error RequestLimiter::wait(const Context& ctx) {
  if (ctx.done()) return ctx.err();
  Duration delay{0};
  {
    std::lock_guard<std::mutex> g(mu_);
    refillLocked(clock_.monotonicNow());
    // Reserve the token now, so that waiters are served in arrival order and each one waits
    // exactly until its own token has been earned.
    tokens_ -= 1;
    if (tokens_ >= 0) return {};
    delay = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(-tokens_ / qps_));
  }
  if (sleepFor(clock_, ctx, delay)) return {};
  std::lock_guard<std::mutex> g(mu_);
  refillLocked(clock_.monotonicNow());
  tokens_ = std::min(burst_, tokens_ + 1);
  return ctx.err();
}

}  // namespace ds::kube
