// A deterministic random source for tests: unit() hands out the given values in turn, starting over
// after the last one, so a test names the exact jitter it wants. Thread-safe.
#pragma once

#include <utility>
#include <vector>

#include "base/random.h"
#include "base/thread_annotations.h"

namespace ds::testing {

class FakeRandom final : public Random {
 public:
  // Each value must lie in [0, 1).
  explicit FakeRandom(std::vector<double> values = {0.5}) : values_(std::move(values)) {}

  double unit() override EXCLUDES(mu_) {
    MutexLock lock(mu_);
    const double v = values_[next_];
    next_ = (next_ + 1) % values_.size();
    ++calls_;
    return v;
  }

  // How many values were handed out.
  size_t calls() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return calls_;
  }

 private:
  mutable Mutex mu_;
  const std::vector<double> values_;
  size_t next_ GUARDED_BY(mu_) = 0;
  size_t calls_ GUARDED_BY(mu_) = 0;
};

}  // namespace ds::testing
