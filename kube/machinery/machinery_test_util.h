// Test support for the machinery tests (linked into tests only).
//
// `SleeperClock` is the fake clock plus an exact count of the threads asleep on it. The fake
// clock's own count (`pending()`) adds pending timers, and code under test holds a timer while it
// is busy (a deadline context around an API call), so "n pending" cannot tell "all asleep" from
// "one busy". This wrapper counts timers itself, holding its lock while timers are created and
// stopped, so the sleeper count it reports is never above the true one; awaitSleepers(n) returning
// means n threads really are waiting for the clock, and the next advance() is deterministic.
// Thread-safe.
#pragma once

#include <memory>
#include <mutex>

#include "testing/fake_clock.h"

namespace ds::kube::testutil {

class SleeperClock final : public Clock {
 public:
  Time now() const override { return fake_.now(); }
  MonoTime monotonicNow() const override { return fake_.monotonicNow(); }

  std::unique_ptr<Timer> afterFunc(Duration delay, std::function<void()> fn) override {
    auto counted = std::make_shared<bool>(true);  // guarded by mu_
    std::lock_guard<std::mutex> g(mu_);
    ++liveTimers_;
    auto inner = fake_.afterFunc(delay, [this, counted, fn = std::move(fn)] {
      uncount(*counted);
      fn();
    });
    return std::make_unique<CountedTimer>(this, counted, std::move(inner));
  }

  bool waitFor(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, Duration timeout,
               const std::function<bool()>& pred) override {
    return fake_.waitFor(lk, cv, timeout, pred);
  }

  void advance(Duration d) { fake_.advance(d); }
  void stepWallClock(Duration d) { fake_.stepWallClock(d); }

  // Blocks (real time, bounded) until at least `n` threads wait for the clock.
  bool awaitSleepers(size_t n, std::chrono::milliseconds realTimeout = std::chrono::seconds(10)) {
    const auto giveUp = std::chrono::steady_clock::now() + realTimeout;
    for (;;) {
      size_t timers;
      {
        std::lock_guard<std::mutex> g(mu_);
        if (fake_.pending() >= liveTimers_ + n) return true;
        timers = liveTimers_;
      }
      if (std::chrono::steady_clock::now() > giveUp) return false;
      // The timer count may drop meanwhile, so wake up now and then to look again.
      (void)fake_.awaitWaiters(timers + n, std::chrono::milliseconds(1));
    }
  }

 private:
  class CountedTimer final : public Timer {
   public:
    CountedTimer(SleeperClock* c, std::shared_ptr<bool> counted, std::unique_ptr<Timer> inner)
        : clock_(c), counted_(std::move(counted)), inner_(std::move(inner)) {}
    ~CountedTimer() override { stop(); }
    bool stop() override {
      std::lock_guard<std::mutex> g(clock_->mu_);
      if (!inner_->stop()) return false;
      if (*counted_) {
        *counted_ = false;
        --clock_->liveTimers_;
      }
      return true;
    }

   private:
    SleeperClock* clock_;
    std::shared_ptr<bool> counted_;
    std::unique_ptr<Timer> inner_;
  };

  void uncount(bool& counted) {
    std::lock_guard<std::mutex> g(mu_);
    if (counted) {
      counted = false;
      --liveTimers_;
    }
  }

  testing::FakeClock fake_;
  std::mutex mu_;
  size_t liveTimers_ = 0;  // guarded by mu_: timers created and neither fired nor stopped
};

}  // namespace ds::kube::testutil
