#include "kube/client/request_limiter.h"

namespace ds::kube {

RequestLimiter::RequestLimiter(Clock& clock, double qps, int burst)
    : clock_(clock),
      bucket_(qps > 0 ? qps : 1, burst > 0 ? burst : 1, clock.monotonicNow()) {}

Error RequestLimiter::wait(const Context& ctx) {
  if (ctx.done()) return ctx.err();
  Duration delay{0};
  {
    MutexLock lock(mu_);
    // Reserve the token now, so that waiters are served in arrival order and each one waits
    // exactly until its own token has been earned.
    delay = bucket_.reserve(clock_.monotonicNow());
    if (delay == Duration::zero()) return {};
  }
  if (sleepFor(clock_, ctx, delay)) return {};
  MutexLock lock(mu_);
  bucket_.giveBack(clock_.monotonicNow());
  return ctx.err();
}

}  // namespace ds::kube
