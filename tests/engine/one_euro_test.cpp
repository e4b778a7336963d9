/*
 * Checks the filter's arithmetic step by step against the low-pass recurrence written out by hand.
 * Each test drives a fresh filter with a few inputs and reads the x axis state next to the output,
 * since a wrong derivative can hide behind a plausible position. The first step only primes, so
 * the tests make it before the step whose smoothing they check.
 */
#include "calmhand/stabilizer-core/one_euro.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "test_support.hpp"

namespace calmhand::stabilizer {
namespace {

using engine_test::same_bits;

// Weight of the new sample in a first-order low pass with cutoff fc in Hz: 0.8 Hz at 8 ms gives
// about 0.039.
double alpha(double fc, double dt) { return 1.0 / (1.0 + 1.0 / (2.0 * std::numbers::pi * fc) / dt); }

TEST(OneEuroFilter, FirstStepAndNonPositiveIntervalPrimeAtTheInput) {
  OneEuroFilter f({0.9, 0.9, 1.0});
  const Vec2 first = f.step({123.456, -7.25}, 0.008);
  EXPECT_TRUE(same_bits(first.x, 123.456));
  EXPECT_TRUE(same_bits(first.y, -7.25));
  EXPECT_TRUE(f.initialised());
  // A step with a positive interval leaves a derivative behind, so the loop has something to see
  // dropped.
  f.step({130.0, 0.0}, 0.008);
  EXPECT_TRUE(f.axis_x().has_derivative);

  for (double dt : {0.0, -0.004}) {
    const Vec2 out = f.step({500.5, 40.0}, dt);
    EXPECT_EQ(out, (Vec2{500.5, 40.0})) << dt;
    EXPECT_FALSE(f.axis_x().has_derivative) << dt;
    EXPECT_EQ(f.axis_x().derivative, 0.0) << dt;
    EXPECT_EQ(f.axis_x().filtered, 500.5) << dt;
  }
  f.reset();
  EXPECT_FALSE(f.initialised());
  EXPECT_EQ(f.step({1.0, 2.0}, 0.008), (Vec2{1.0, 2.0}));
}

TEST(OneEuroFilter, ZeroBetaIsAPlainLowPassAndLeavesTheDerivativeAlone) {
  const double dt = 0.008;
  OneEuroFilter f({0.8, 0.0, 1.0});
  f.step({0.0, 0.0}, dt);
  const double a = alpha(0.8, dt);
  double expected = 0.0;
  // A constant input makes the output climb by a fixed share of the remaining gap, reaching about
  // 8.6 of 10 after 50 steps.
  for (int i = 0; i < 50; ++i) {
    const Vec2 out = f.step({10.0, -10.0}, dt);
    expected = (1.0 - a) * expected + a * 10.0;
    ASSERT_NEAR(out.x, expected, 1e-12);
    ASSERT_NEAR(out.y, -expected, 1e-12);
  }
  EXPECT_FALSE(f.axis_x().has_derivative);
  EXPECT_EQ(f.axis_x().derivative, 0.0);
  EXPECT_EQ(f.axis_x().previous_raw, 10.0);
}

TEST(OneEuroFilter, SpeedRaisesTheCutoffThroughTheFilteredDerivative) {
  const double dt = 0.01;
  OneEuroFilter f({0.9, 0.9, 1.0});
  f.step({0.0, 0.0}, dt);
  // 1 pixel in 10 ms: the first derivative is taken raw (100 px/s), so the
  // cutoff becomes 0.9 + 0.9 * 100 = 90.9 Hz.
  const Vec2 second = f.step({1.0, 0.0}, dt);
  EXPECT_DOUBLE_EQ(f.axis_x().derivative, 100.0);
  EXPECT_NEAR(second.x, alpha(90.9, dt) * 1.0, 1e-12);
  EXPECT_EQ(second.y, 0.0);
  // From then on the derivative is itself smoothed at d_cutoff.
  const Vec2 third = f.step({1.0, 0.0}, dt);
  // The input repeats, so the raw speed is 0 and the derivative only decays, from 100 to about
  // 94.1 px/s; the cutoff follows it down to about 85.6 Hz.
  const double ad = alpha(1.0, dt);
  const double derivative = (1.0 - ad) * 100.0;
  EXPECT_NEAR(f.axis_x().derivative, derivative, 1e-9);
  const double ac = alpha(0.9 + 0.9 * derivative, dt);
  EXPECT_NEAR(third.x, (1.0 - ac) * second.x + ac * 1.0, 1e-12);
}

// NaN is unequal to zero but also not greater than it, so a filter that adapted only for beta > 0
// would fail here with a finite output.
TEST(OneEuroFilter, NanBetaCountsAsAdaptive) {
  OneEuroFilter f({0.9, std::nan(""), 1.0});
  f.step({0.0, 0.0}, 0.01);
  const Vec2 out = f.step({1.0, 1.0}, 0.01);
  EXPECT_TRUE(f.axis_x().has_derivative);
  EXPECT_TRUE(std::isnan(out.x));
}

}  // namespace
}  // namespace calmhand::stabilizer
