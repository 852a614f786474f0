// The clock seam. Every timed piece of dirsmith (polls, resyncs, leases, back-offs, event retries)
// takes a `Clock&` and never calls std::chrono clocks or sleeps itself, so tests drive time with the
// fake clock in testing/fake_clock.h and ten minutes of back-off take microseconds.
//
// Two readings: `now()` is wall time, for what people and objects see (timestamps in records,
// events, log lines, objects); `monotonicNow()` never jumps and is what every interval is measured
// on (lease expiry, deadlines, token buckets, back-offs, latencies), so that a step of the wall
// clock (an NTP correction, a resumed VM) neither stretches nor shrinks any of them. Timers and
// waits run on monotonic time too. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace ds {

using Time = std::chrono::system_clock::time_point;       // wall time
using MonoTime = std::chrono::steady_clock::time_point;   // monotonic time, for intervals only
using Duration = std::chrono::nanoseconds;
using std::chrono_literals::operator""ms;
using std::chrono_literals::operator""s;
using std::chrono_literals::operator""min;
using std::chrono_literals::operator""h;

// A pending one-shot callback. Destroying the handle stops the timer.
class Timer {
 public:
  virtual ~Timer() = default;
  // Prevents the callback from running. Returns false when it already ran or is running.
  virtual bool stop() = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;

  // Wall time.
  virtual Time now() const = 0;
  // Monotonic time: only differences between two readings mean anything.
  virtual MonoTime monotonicNow() const = 0;

  // Runs `fn` once, `delay` from now, on a thread of the clock's choosing. Callbacks must not block
  // for long; they typically set a flag under a mutex and notify a condition variable.
  virtual std::unique_ptr<Timer> afterFunc(Duration delay, std::function<void()> fn) = 0;

  // Like cv.wait_for(lk, timeout, pred) in this clock's time: blocks while pred() is false, at most
  // `timeout`. Returns pred(). `lk` must hold the mutex that guards pred's state and that notifiers
  // of `cv` take; the mutex and `cv` must outlive the call.
  virtual bool waitFor(std::unique_lock<std::mutex>& lk, std::condition_variable& cv,
                       Duration timeout, const std::function<bool()>& pred) = 0;

  // Blocks the caller for `d`.
  void sleep(Duration d);

  // Time passed since the monotonic reading `t`.
  Duration since(MonoTime t) const { return monotonicNow() - t; }
};

// The process's real clock (the system clock for now(), the steady clock for monotonicNow(),
// timers and waits). Lives for the whole process.
Clock& realClock();

}  // namespace ds
