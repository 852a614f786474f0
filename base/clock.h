// The clock seam. Every timed piece of dirsmith (polls, resyncs, leases, back-offs, event retries)
// takes a `Clock&` and never calls std::chrono clocks or sleeps itself, so tests drive time with the
// fake clock in testing/fake_clock.h and ten minutes of back-off take microseconds.
//
// `now()` is wall time (what users see, what goes into objects); intervals measured between two
// `now()` calls are what the controller uses for latency and lease expiry. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace ds {

using Time = std::chrono::system_clock::time_point;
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

  virtual Time now() const = 0;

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

  Duration since(Time t) const { return now() - t; }
};

// The process's real clock (wall time for now(), the steady clock for waits). Lives for the whole
// process.
Clock& realClock();

}  // namespace ds
