// Client-side request limiter of the API client: a token bucket that admits `qps` requests per
// second on average and bursts of up to `burst`. A request that finds the bucket empty waits for its
// token (it does not fail); the wait ends early, returning the context's error, when the context
// ends, and then gives its token back. Time comes from the injected clock.
//
// Thread-safe.
#pragma once

#include <mutex>

#include "base/clock.h"
#include "base/context.h"

namespace ds::kube {

class RequestLimiter {
 public:
  // `clock` must outlive the limiter. The bucket starts full.
  RequestLimiter(Clock& clock, double qps, int burst);
  RequestLimiter(const RequestLimiter&) = delete;
  RequestLimiter& operator=(const RequestLimiter&) = delete;

  // Takes one token, waiting for it when necessary. Returns ctx.err() when the context ends first.
  Error wait(const Context& ctx);

 private:
  void refillLocked(MonoTime now);

  // Constant after construction.
  Clock& clock_;
  const double qps_;
  const double burst_;

  std::mutex mu_;
  double tokens_;  // guarded by mu_; negative when waiters hold reservations
  MonoTime last_;  // guarded by mu_: when tokens_ was last brought up to date
};

}  // namespace ds::kube
