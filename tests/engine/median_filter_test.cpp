/*
 * Checks a sliding median over 2D points that stays well defined for NaNs, infinities and signed
 * zeros. Doubles are mapped to integer keys in IEEE total order, the middle key is picked for x
 * and y separately, and the key is mapped back. Results that may hold such values are compared by
 * bits, because == fails on NaN and cannot tell -0 from +0. push works out the number of samples
 * from a time window and a spacing, while push_count is told it. The random tests keep their own
 * history and recompute the median from its newest entries.
 */
#include "calmhand/stabilizer-core/median_filter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "test_support.hpp"

namespace calmhand::stabilizer {
namespace {

using engine_test::same_bits;
using engine_test::SplitMix;

constexpr double kInf = std::numeric_limits<double>::infinity();

double negative_nan() { return -std::numeric_limits<double>::quiet_NaN(); }
// copysign sets the sign bit explicitly, because the sign decides whether a NaN sorts above
// +infinity or below -infinity.
double positive_nan() { return std::copysign(std::numeric_limits<double>::quiet_NaN(), 1.0); }

TEST(TotalOrder, KeysFollowIeeeTotalOrderAndMapBack) {
  // Neighbours are compared pairwise, which is enough to prove the whole chain. The smallest
  // subnormals sit beside the zeros, where an error of one key would show.
  const std::vector<double> ascending = {negative_nan(), -kInf, -1e300, -1.0, -4.9e-324, -0.0,
                                         0.0,            4.9e-324, 1.0,   1e300, kInf,      positive_nan()};
  for (std::size_t i = 0; i < ascending.size(); ++i) {
    EXPECT_TRUE(same_bits(from_total_order_key(total_order_key(ascending[i])), ascending[i])) << i;
    if (i > 0) {
      EXPECT_LT(total_order_key(ascending[i - 1]), total_order_key(ascending[i])) << i;
    }
  }
}

TEST(TotalOrder, MedianPicksTheUpperMiddleInTotalOrder) {
  struct Case {
    std::vector<double> values;
    double expected;
  };
  // The expected value is at index n / 2 after sorting: 1, 2, 3, 4 gives index 2, so 3. For -0,
  // -0, +0 it is index 1, so -0.
  const std::vector<Case> cases = {
      {{3.0}, 3.0},
      {{1.0, 2.0}, 2.0},                     // even n: upper middle
      {{4.0, 1.0, 3.0, 2.0}, 3.0},
      {{0.0, -0.0}, 0.0},                    // -0 below +0
      {{-0.0, 0.0, -0.0}, -0.0},
      {{positive_nan(), 1.0, 2.0}, 2.0},     // NaN above +inf
      {{negative_nan(), 1.0, 2.0}, 1.0},     // negative NaN below -inf
      {{positive_nan(), positive_nan(), 1.0}, positive_nan()},
      {{kInf, -kInf, 5.0}, 5.0},
  };
  for (const auto& c : cases) {
    std::vector<std::int64_t> keys;
    for (double v : c.values) keys.push_back(total_order_key(v));
    EXPECT_TRUE(same_bits(total_order_median(keys), c.expected)) << c.values.size() << " values";
  }
}

TEST(MedianFilter, RandomWindowsMatchASortedReference) {
  SplitMix rng(7);
  const std::vector<double> specials = {positive_nan(), negative_nan(), -0.0, 0.0, kInf, -kInf};
  for (std::uint64_t capacity : {1u, 2u, 7u, 64u}) {
    MedianFilter filter(0.1, capacity);
    std::vector<Vec2> history;
    for (int step = 0; step < 600; ++step) {
      Vec2 p{std::floor(rng.uniform(-5, 5)), rng.uniform(-100, 100)};  // x has many ties
      if (rng.below(16) == 0) p.x = specials[rng.below(specials.size())];
      if (rng.below(16) == 0) p.y = specials[rng.below(specials.size())];
      history.push_back(p);
      // Asks for 1 to capacity + 3 samples, so some requests exceed what the ring can hold.
      const std::uint64_t asked = 1 + rng.below(capacity + 3);
      const Vec2 m = filter.push_count(p, asked);
      // The shortest of the three limits wins: with capacity 7, three points pushed and 9 asked
      // for, the median covers 3.
      const std::size_t n = std::min<std::size_t>({asked, history.size(), capacity});
      ASSERT_EQ(filter.last_count(), n);
      // The axes are ranked separately, so the resulting point may combine x and y from different
      // samples.
      for (int axis = 0; axis < 2; ++axis) {
        std::vector<std::int64_t> keys;
        for (std::size_t i = history.size() - n; i < history.size(); ++i) {
          keys.push_back(total_order_key(axis == 0 ? history[i].x : history[i].y));
        }
        std::sort(keys.begin(), keys.end());
        const double expected = from_total_order_key(keys[n / 2]);
        ASSERT_TRUE(same_bits(axis == 0 ? m.x : m.y, expected)) << "capacity " << capacity << " step " << step;
      }
    }
  }
}

TEST(MedianFilter, WindowCountRoundsTheQuotientHalfAwayAndSaturates) {
  struct Case {
    double window, spacing;
    std::uint64_t n;
  };
  // The count never drops below 1: a zero or NaN window gives 1, and so does an infinite spacing,
  // whose quotient is 0. A quotient that overflows to infinity stops at the largest signed 64-bit
  // value.
  const Case cases[] = {
      {0.18, 0.008, 23},  // 22.5 exactly: rounds up
      {0.1, 0.008, 13},   // 12.5
      {0.24, 0.008, 30},
      {0.3, 0.001, 300},
      {0.014, 0.01, 1},   // 1.4 -> 1
      {0.015, 0.01, 2},   // 1.5 -> 2
      {0.0, 0.008, 1},
      {std::nan(""), 0.008, 1},
      {1e300, 1e-300, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())},
      {0.18, kInf, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(window_sample_count(c.window, c.spacing), c.n) << c.window << " / " << c.spacing;
  }
}

TEST(MedianFilter, PushUsesTheFillUntilTheWindowIsCoveredThenTheNewestSamples) {
  MedianFilter filter(0.18, 1024);
  for (int i = 1; i <= 40; ++i) {
    const Vec2 m = filter.push({static_cast<double>(i), static_cast<double>(-i)}, 0.008);
    // 0.18 / 0.008 gives 23 samples, so the first 22 pushes use whatever has arrived so far.
    const std::size_t n = static_cast<std::size_t>(std::min(i, 23));
    const std::size_t newest = static_cast<std::size_t>(i);
    ASSERT_EQ(filter.last_count(), n);
    // The newest n samples are i-n+1 .. i; rank n/2 from the bottom.
    EXPECT_EQ(m.x, static_cast<double>(newest - n + 1 + n / 2)) << i;
    // At i = 40 the window holds -40 to -18 and index 11 is -29. The formula differs from the one
    // for x because the upper middle of an even window is the newer sample here: at i = 2, x gives
    // 2 but y gives -1.
    EXPECT_EQ(m.y, -static_cast<double>(newest - n / 2)) << i;
  }
  EXPECT_EQ(filter.push({99.0, 99.0}, 0.0), (Vec2{99.0, 99.0}));  // dt <= 0: the newest alone
  filter.clear();
  EXPECT_EQ(filter.fill(), 0u);
  EXPECT_EQ(filter.write_index(), 0u);
  // A median equal to the new point shows that none of the 41 earlier samples survived the clear.
  EXPECT_EQ(filter.push({5.0, 6.0}, 0.008), (Vec2{5.0, 6.0}));
}

TEST(MedianFilter, DegenerateWindowAndCapacity) {
  // Unusable arguments are replaced, not rejected: a NaN or negative window becomes 0 and a
  // capacity of 0 becomes 1, so there is room for the newest sample.
  MedianFilter nan_window(std::nan(""), 0);
  EXPECT_EQ(nan_window.window_s(), 0.0);
  EXPECT_EQ(nan_window.capacity(), 1u);
  nan_window.push({1.0, 1.0}, 0.008);
  EXPECT_EQ(nan_window.push({2.0, 3.0}, 0.008), (Vec2{2.0, 3.0}));
  EXPECT_EQ(MedianFilter(-1.0, 4).window_s(), 0.0);
}

}  // namespace
}  // namespace calmhand::stabilizer

namespace calmhand::stabilizer {
namespace {

// The sorted window against a fresh selection over the ring, bit for bit:
// random windows that grow and shrink by one or by hundreds, a ring that
// wraps, repeated values, signed zeros, infinities and NaNs, and clears.
TEST(MedianFilter, SortedWindowGivesTheSelectedMedianBitForBit) {
  engine_test::SplitMix rng(7);
  const double specials[] = {0.0, -0.0, std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN(),
                             -std::numeric_limits<double>::quiet_NaN(), 5.0};
  for (const std::uint64_t capacity : {1u, 7u, 300u}) {
    MedianFilter filter(0.1, capacity);
    std::vector<Vec2> history;  // everything pushed since the last clear
    std::uint64_t n = 1;
    for (int i = 0; i < 20000; ++i) {
      if (rng.below(2000) == 0) {
        filter.clear();
        // The history must be emptied together with the filter, or the reference would count
        // points the filter has dropped.
        history.clear();
      }
      const auto value = [&] {
        // One value in ten is special; below(7) must match the length of specials. The rest are
        // multiples of 0.25, which repeat often and are exact in binary.
        return rng.below(10) == 0 ? specials[rng.below(7)] : std::floor(rng.uniform(-50.0, 50.0) * 4.0) / 4.0;
      };
      // Braces evaluate left to right, so x is drawn before y and the random sequence is the same
      // on any compiler.
      const Vec2 p{value(), value()};
      const std::uint64_t pick = rng.below(20);
      // One time in twenty n jumps to 0 to 399, and one time in twenty it drops to 1. Otherwise it
      // moves by one, down slightly more often than up, and stops at 1.
      n = pick == 0 ? rng.below(400) : pick == 1 ? 1 : pick < 10 ? n + 1 : n > 1 ? n - 1 : 1;
      const Vec2 got = filter.push_count(p, n);
      history.push_back(p);
      // A request for 0 samples counts as 1, so the newest point is always in the window.
      const std::size_t count = std::min<std::size_t>({std::max<std::size_t>(n, 1), history.size(), capacity});
      std::vector<std::int64_t> xs, ys;
      for (std::size_t k = 0; k < count; ++k) {
        xs.push_back(total_order_key(history[history.size() - 1 - k].x));
        ys.push_back(total_order_key(history[history.size() - 1 - k].y));
      }
      ASSERT_TRUE(same_bits(got.x, total_order_median(xs))) << i;
      ASSERT_TRUE(same_bits(got.y, total_order_median(ys))) << i;
      ASSERT_EQ(filter.last_count(), count);
    }
  }
}

}  // namespace
}  // namespace calmhand::stabilizer
