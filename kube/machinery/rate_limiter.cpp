// Rate limiters for the work queues: a per-key exponential failure delay, a token bucket shared by
// every key, and a combiner that takes the largest delay of several. Each guards its own state with
// its own mutex, so one instance may serve several queues and any number of workers.
#include <algorithm>
#include <atomic>
#include <string>
#include <unordered_map>

#include "base/backoff.h"
#include "base/thread_annotations.h"
#include "base/token_bucket.h"
#include "kube/machinery/workqueue.h"

namespace ds::kube {
namespace {

class ItemExponentialFailureRateLimiter final : public RateLimiter {
 public:
  ItemExponentialFailureRateLimiter(Duration base, Duration max)
      : schedule_{.initial = base, .factor = 2, .cap = max} {}

  Duration when(std::string_view key) override EXCLUDES(mu_) {
    int failures;
    {
      MutexLock lock(mu_);
      auto it = failures_.find(key);
      if (it == failures_.end()) {
        it = failures_.emplace(std::string(key), 0).first;
        counted_.store(failures_.size(), std::memory_order_release);
      }
      failures = it->second++;
    }
    if (schedule_.initial <= Duration::zero()) return Duration::zero();
    return schedule_.grown(failures);
  }

  void forget(std::string_view key) override EXCLUDES(mu_) {
    // Every successful attempt forgets its key, and almost always no key has failures: that case
    // neither takes the lock that all workers share nor hashes the key. A count of zero read here
    // means the map was empty at that moment, so the forget takes effect then.
    if (counted_.load(std::memory_order_acquire) == 0) return;
    MutexLock lock(mu_);
    if (auto it = failures_.find(key); it != failures_.end()) {
      failures_.erase(it);
      counted_.store(failures_.size(), std::memory_order_release);
    }
  }

  int numRequeues(std::string_view key) override EXCLUDES(mu_) {
    MutexLock lock(mu_);
    auto it = failures_.find(key);
    return it == failures_.end() ? 0 : it->second;
  }

 private:
  const BackoffSchedule schedule_;  // base × 2^failures, capped at max; constant after construction

  Mutex mu_;
  // Looked up by any string: forget() on every success builds no key.
  std::unordered_map<std::string, int, StringKeyHash, std::equal_to<>> failures_ GUARDED_BY(mu_);
  std::atomic<size_t> counted_{0};  // failures_.size(), stored under mu_, read without it
};

// A token bucket with reservations: each call takes one token now, or reserves the next token that
// will be due and returns the wait until then. Tokens accrue continuously at `qps` up to `burst`;
// with a `qps` of zero an empty bucket answers Duration::max().
class BucketRateLimiter final : public RateLimiter {
 public:
  BucketRateLimiter(double qps, int burst, Clock& clock)
      : clock_(clock), bucket_(qps, burst, clock.monotonicNow()) {}

  Duration when(std::string_view) override EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return bucket_.reserve(clock_.monotonicNow());
  }

  void forget(std::string_view) override {}
  int numRequeues(std::string_view) override { return 0; }

 private:
  Clock& clock_;  // constant after construction

  Mutex mu_;
  TokenBucket bucket_ GUARDED_BY(mu_);
};

class MaxOfRateLimiter final : public RateLimiter {
 public:
  explicit MaxOfRateLimiter(std::vector<std::shared_ptr<RateLimiter>> limiters)
      : limiters_(std::move(limiters)) {}

  Duration when(std::string_view key) override {
    Duration longest = Duration::zero();
    for (auto& l : limiters_) longest = std::max(longest, l->when(key));
    return longest;
  }

  void forget(std::string_view key) override {
    for (auto& l : limiters_) l->forget(key);
  }

  int numRequeues(std::string_view key) override {
    int most = 0;
    for (auto& l : limiters_) most = std::max(most, l->numRequeues(key));
    return most;
  }

 private:
  const std::vector<std::shared_ptr<RateLimiter>> limiters_;  // constant after construction
};

}  // namespace

std::shared_ptr<RateLimiter> newItemExponentialFailureRateLimiter(Duration base, Duration max) {
  return std::make_shared<ItemExponentialFailureRateLimiter>(base, max);
}

std::shared_ptr<RateLimiter> newBucketRateLimiter(double qps, int burst, Clock& clock) {
  return std::make_shared<BucketRateLimiter>(qps, burst, clock);
}

std::shared_ptr<RateLimiter> newMaxOfRateLimiter(std::vector<std::shared_ptr<RateLimiter>> limiters) {
  return std::make_shared<MaxOfRateLimiter>(std::move(limiters));
}

}  // namespace ds::kube
