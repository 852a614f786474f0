/*
 * Keeps a wall and a monotonic reading that move only on request, and runs timers and wakes
 * sleepers as advance() passes their due times. Timers run on the thread that calls advance(),
 * with mu_ released. Due times are monotonic, so stepping the wall reading fires nothing. Timers
 * and waiters share mu_, and changed_ announces changes to them to tests that block in real time
 * until code has gone to sleep.
 */
#include "testing/fake_clock.h"

namespace ds::testing {

class FakeClock::Handle final : public Timer {
 public:
  Handle(FakeClock* c, Key key, std::shared_ptr<TimerEntry> e)
      : clock_(c), key_(key), entry_(std::move(e)) {}
  // Dropping the handle cancels the timer, so the caller must keep it, and the clock must outlive
  // it.
  ~Handle() override { stop(); }
  bool stop() override {
    MutexLock g(clock_->mu_);
    // Already stopped, or taken by advance(), whose callback may still be running; stop() does not
    // wait for it.
    if (entry_->done) return false;
    entry_->done = true;
    clock_->timers_.erase(key_);
    clock_->changed_.notify_all();
    return true;
  }

 private:
  FakeClock* clock_;
  Key key_;
  std::shared_ptr<TimerEntry> entry_;
};

// The monotonic reading starts far from zero and unrelated to the wall reading, as a real one is.
FakeClock::FakeClock(Time start) : now_(start), mono_(std::chrono::hours(1000)) {}

Time FakeClock::now() const {
  MutexLock g(mu_);
  return now_;
}

MonoTime FakeClock::monotonicNow() const {
  MutexLock g(mu_);
  return mono_;
}

void FakeClock::stepWallClock(Duration d) {
  MutexLock g(mu_);
  now_ += d;
}

std::unique_ptr<Timer> FakeClock::afterFunc(Duration delay, std::function<void()> fn) {
  auto entry = std::make_shared<TimerEntry>();
  entry->fn = std::move(fn);
  Key key;
  {
    MutexLock g(mu_);
    // The id keeps keys unique and runs timers with equal due times in order of creation. A zero
    // delay does not run here but waits for the next advance(), even one of zero.
    key = {mono_ + delay, nextId_++};
    timers_.emplace(key, entry);
    changed_.notify_all();
  }
  return std::make_unique<Handle>(this, key, entry);
}

bool FakeClock::waitFor(std::unique_lock<std::mutex>& lk, std::condition_variable& cv,
                        Duration timeout, const std::function<bool()>& pred) {
  if (pred()) return true;
  Waiter w;
  w.cv = &cv;
  w.mu = lk.mutex();
  {
    MutexLock g(mu_);
    w.deadline = mono_ + timeout;
    // Without time to wait, the caller never enters the registry.
    if (timeout <= Duration::zero()) return pred();
    waiters_.insert(&w);
    changed_.notify_all();
  }
  for (;;) {
    if (pred()) break;
    {
      MutexLock g(mu_);
      if (w.fired) break;
    }
    cv.wait(lk);
  }
  // Leave the registry; wait until advance() no longer touches our cv and mutex.
  lk.unlock();
  {
    MutexLock g(mu_);
    // advance() needs the caller's mutex to notify, so waiting here with `lk` held would deadlock.
    // `w` lives on this stack and must be out of the registry before returning.
    changed_.wait(g.native(), [&] { return !w.notifying; });
    waiters_.erase(&w);
    changed_.notify_all();
  }
  lk.lock();
  return pred();
}

void FakeClock::advance(Duration d) {
  MonoTime target;
  {
    MutexLock g(mu_);
    target = mono_ + d;
  }
  // Each pass runs at most one timer. With timers at 3 and 5, advancing from 0 to 10 stops at 3, 5
  // and 10; a timer added by a callback also runs if due by 10.
  for (;;) {
    std::shared_ptr<TimerEntry> due;
    std::vector<Waiter*> wake;
    {
      MutexLock g(mu_);
      // Step time to the next due timer (or the target), so timers see their own due time.
      MonoTime step = target;
      if (!timers_.empty() && timers_.begin()->first.first < step) step = timers_.begin()->first.first;
      if (step > mono_) {
        now_ += step - mono_;  // the wall reading moves with it
        mono_ = step;
      }
      for (Waiter* w : waiters_) {
        if (!w->fired && w->deadline <= mono_) {
          w->fired = true;
          w->notifying = true;
          wake.push_back(w);
        }
      }
      if (!timers_.empty() && timers_.begin()->first.first <= mono_) {
        auto it = timers_.begin();
        due = it->second;
        due->done = true;
        timers_.erase(it);
      }
    }
    for (Waiter* w : wake) {
      {
        // Holding the waiter's mutex keeps the notification from falling between its check of
        // `fired` and its sleep. mu_ is free here because waitFor() locks the two in the opposite
        // order.
        std::lock_guard<std::mutex> g(*w->mu);
        w->cv->notify_all();
      }
      MutexLock g(mu_);
      w->notifying = false;
      changed_.notify_all();
    }
    if (due) {
      due->fn();
      continue;
    }
    MutexLock g(mu_);
    if (mono_ >= target) {
      changed_.notify_all();
      return;
    }
  }
}

size_t FakeClock::sleepersLocked() const {
  size_t n = 0;
  for (Waiter* w : waiters_) {
    // A fired waiter stays registered until its thread leaves waitFor(), but no longer counts as
    // asleep.
    if (!w->fired) ++n;
  }
  return n;
}

size_t FakeClock::pending() const {
  MutexLock g(mu_);
  return timers_.size() + sleepersLocked();
}

size_t FakeClock::sleepers() const {
  MutexLock g(mu_);
  return sleepersLocked();
}

bool FakeClock::awaitSleepers(size_t n, std::chrono::milliseconds realTimeout) {
  MutexLock g(mu_);
  return changed_.wait_for(g.native(), realTimeout, [&] {
    mu_.assertHeld();
    return sleepersLocked() >= n;
  });
}

std::optional<Duration> FakeClock::nextDue() const {
  MutexLock g(mu_);
  std::optional<MonoTime> earliest;
  if (!timers_.empty()) earliest = timers_.begin()->first.first;
  for (Waiter* w : waiters_) {
    if (!w->fired && (!earliest || w->deadline < *earliest)) earliest = w->deadline;
  }
  if (!earliest) return std::nullopt;
  // Something overdue gives zero, not a negative duration.
  return std::max(Duration::zero(), *earliest - mono_);
}

bool FakeClock::awaitWaiters(size_t n, std::chrono::milliseconds realTimeout) {
  MutexLock g(mu_);
  return changed_.wait_for(g.native(), realTimeout, [&] {
    mu_.assertHeld();
    return timers_.size() + sleepersLocked() >= n;
  });
}

}  // namespace ds::testing
