// A simulated clock for tests: time stands still until the test calls advance(), which moves the
// wall and the monotonic reading together, fires every timer that has come due (on the advancing
// thread, in order of due time) and wakes every waiter whose timeout has passed. stepWallClock()
// moves the wall reading alone, forward or back, as an NTP correction or a resumed VM does; timers
// and waiters run on monotonic time and do not notice. awaitWaiters() lets a test wait (in real
// time, bounded) until the code under test has gone to sleep, so that the next advance() is
// deterministic. awaitSleepers() waits for threads asleep on the clock alone: code under test holds
// a timer while it is busy (a deadline context around an API call), so a count of pending timers
// and waiters cannot tell "all asleep" from "one busy", while n sleepers means n threads really
// wait for the clock. Thread-safe.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <vector>

#include "base/clock.h"
#include "base/thread_annotations.h"

namespace ds::testing {

class FakeClock final : public Clock {
 public:
  explicit FakeClock(Time start = Time(std::chrono::seconds(1765713600)));  // 2025-12-14T12:00:00Z

  Time now() const override;
  MonoTime monotonicNow() const override;
  std::unique_ptr<Timer> afterFunc(Duration delay, std::function<void()> fn) override;
  bool waitFor(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, Duration timeout,
               const std::function<bool()>& pred) override;

  // Moves time forward by `d`, firing due timers and waking due waiters.
  void advance(Duration d);
  // Moves the wall reading alone by `d` (negative: back). Fires and wakes nothing.
  void stepWallClock(Duration d);
  // Number of pending timers plus blocked waiters.
  size_t pending() const;
  // How far ahead the earliest pending timer or blocked waiter is due (zero when one is due now);
  // nothing when none is pending. Lets a test read a period off the code under test while it
  // sleeps, instead of guessing it by advancing.
  std::optional<Duration> nextDue() const;
  // Blocks (real time, at most `realTimeout`) until pending() >= n. Returns whether it got there.
  bool awaitWaiters(size_t n, std::chrono::milliseconds realTimeout = std::chrono::seconds(10));
  // Number of threads blocked in waitFor whose timeout has not passed (timers not counted).
  size_t sleepers() const;
  // Blocks (real time, at most `realTimeout`) until sleepers() >= n. Returns whether it got there.
  bool awaitSleepers(size_t n, std::chrono::milliseconds realTimeout = std::chrono::seconds(10));

 private:
  struct Waiter {
    MonoTime deadline;
    std::condition_variable* cv;
    std::mutex* mu;
    // Both under the clock's mu_ (which the analysis cannot name from here).
    bool fired = false;
    bool notifying = false;  // advance() is touching cv/mu
  };
  struct TimerEntry {
    std::function<void()> fn;
    bool done = false;  // under the clock's mu_
  };
  class Handle;
  size_t sleepersLocked() const REQUIRES(mu_);
  using Key = std::pair<MonoTime, uint64_t>;

  mutable Mutex mu_;
  std::condition_variable changed_;  // pending() changed or a notification finished; on mu_
  Time now_ GUARDED_BY(mu_);       // wall reading
  MonoTime mono_ GUARDED_BY(mu_);  // monotonic reading; timers and waiters are due on it
  uint64_t nextId_ GUARDED_BY(mu_) = 0;
  std::map<Key, std::shared_ptr<TimerEntry>> timers_ GUARDED_BY(mu_);
  std::set<Waiter*> waiters_ GUARDED_BY(mu_);
};

}  // namespace ds::testing
