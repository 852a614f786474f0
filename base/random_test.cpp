/*
 * Tests the mapping from a unit value to an integer range with fixed inputs, then samples the real
 * source for its bounds.
 */
#include "base/random.h"

#include <gtest/gtest.h>

#include "testing/fake_random.h"

namespace ds {
namespace {

// The offset is the unit value times the span, cut to an integer: 0.99 over [-5, 5) gives 9.9,
// then 9, hence 4.
TEST(RandomTest, UniformMapsTheUnitIntervalOntoTheRange) {
  struct Case {
    double unit;
    int64_t lo, hi;
    int64_t want;
  };
  const Case cases[] = {
      {0.0, 300, 600, 300},
      {0.5, 300, 600, 450},
      {0.999999999, 300, 600, 599},  // the upper end is never reached
      {0.0, -5, 5, -5},
      {0.99, -5, 5, 4},
      {0.7, 7, 7, 7},  // empty range
      {0.7, 9, 3, 9},
  };
  for (const auto& c : cases) {
    testing::FakeRandom random({c.unit});
    EXPECT_EQ(random.uniform(c.lo, c.hi), c.want) << c.unit << " in [" << c.lo << ", " << c.hi << ")";
  }
}

TEST(RandomTest, RealSourceStaysInRange) {
  Random& r = realRandom();
  for (int i = 0; i < 10000; ++i) {
    const double u = r.unit();
    ASSERT_GE(u, 0.0);
    ASSERT_LT(u, 1.0);
    const int64_t n = r.uniform(300, 600);
    ASSERT_GE(n, 300);
    ASSERT_LT(n, 600);
  }
}

}  // namespace
}  // namespace ds
