// A token bucket: tokens accrue continuously at `rate` per second up to `burst`, and the bucket
// starts full. Time is monotonic (Clock::monotonicNow()): a step of the wall clock neither fills nor
// stalls it, and a reading older than the last one adds nothing.
//
// The API client's request limiter and the work queues' rate limiter reserve tokens (a caller that
// finds the bucket empty takes the next token to come and waits for it); the event spam filter
// only takes tokens that are there.
//
// A value type without a lock: its owner serialises the calls.
#pragma once

#include "base/clock.h"

namespace ds {

class TokenBucket {
 public:
  // A rate of zero or less never adds tokens: once the burst is spent the bucket stays empty.
  TokenBucket(double rate, double burst, MonoTime now);

  // Takes one token if a whole one is there.
  bool tryTake(MonoTime now);
  // Takes one token: at once (returns zero), or by reserving the next one to come (the tokens go
  // below zero); returns the wait until that token is earned, rounded to the nanosecond, or
  // Duration::max() when none will ever come.
  Duration reserve(MonoTime now);
  // Returns a token taken or reserved earlier, without going past the burst (a waiter that gave
  // up).
  void giveBack(MonoTime now);

  // Tokens as of the last call; negative while reservations are outstanding.
  double tokens() const { return tokens_; }

 private:
  void refill(MonoTime now);

  double rate_;
  double burst_;
  double tokens_;
  MonoTime last_;  // when tokens_ was last brought up to date
};

}  // namespace ds
