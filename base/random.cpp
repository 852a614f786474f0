#include "base/random.h"

#include <algorithm>
#include <random>

#include "base/thread_annotations.h"

namespace ds {
namespace {

class MersenneRandom final : public Random {
 public:
  MersenneRandom() : gen_(std::random_device{}()) {}

  double unit() override {
    MutexLock lock(mu_);
    return std::uniform_real_distribution<double>(0.0, 1.0)(gen_);
  }

 private:
  Mutex mu_;
  std::mt19937_64 gen_ GUARDED_BY(mu_);
};

}  // namespace

int64_t Random::uniform(int64_t lo, int64_t hi) {
  if (hi <= lo) return lo;
  const auto span = static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo);
  // unit() < 1, so the offset stays below `span`; the clamp guards the rounding of huge spans.
  auto offset = static_cast<uint64_t>(unit() * static_cast<double>(span));
  offset = std::min(offset, span - 1);
  return static_cast<int64_t>(static_cast<uint64_t>(lo) + offset);
}

Random& realRandom() {
  static MersenneRandom* const random = new MersenneRandom();  // never destroyed: used at exit
  return *random;
}

}  // namespace ds
