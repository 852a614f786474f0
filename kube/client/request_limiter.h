// Client-side request limiter of the API client: a token bucket that admits `qps` requests per
// second on average and bursts of up to `burst`. A request that finds the bucket empty waits for its
// token (it does not fail); the wait ends early, returning the context's error, when the context
// ends, and then gives its token back. Time comes from the injected clock.
//
// Thread-safe.
#pragma once

#include "base/clock.h"
#include "base/context.h"
#include "base/thread_annotations.h"
#include "base/token_bucket.h"

namespace ds::kube {

class RequestLimiter {
 public:
  // `clock` must outlive the limiter. The bucket starts full. A `qps` or `burst` of zero or less
  // counts as 1.
  RequestLimiter(Clock& clock, double qps, int burst);
  RequestLimiter(const RequestLimiter&) = delete;
  RequestLimiter& operator=(const RequestLimiter&) = delete;

  // Takes one token, waiting for it when necessary. Returns ctx.err() when the context ends first.
  Error wait(const Context& ctx) EXCLUDES(mu_);

 private:
  Clock& clock_;  // constant after construction

  Mutex mu_;
  // Goes below zero while waiters hold reservations.
  TokenBucket bucket_ GUARDED_BY(mu_);
};

}  // namespace ds::kube
