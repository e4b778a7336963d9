#include "calmhand/stabilizer-core/steady_median.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "test_support.hpp"

namespace calmhand::stabilizer {
namespace {

using engine_test::same_bits;
using engine_test::SplitMix;

SteadyMedianParams smoother() { return {0.18, 1024, 0.8, 0.0, 1.0, 0.5, 2500.0, 0.15, 0.6}; }

// A hovering hand with an 8 Hz, 4 px tremor: opens the gate.
Vec2 tremor_at(double t) {
  return {400.0 + 4.0 * std::sin(2.0 * std::numbers::pi * 8.0 * t), 300.0 + 3.0 * std::cos(2.0 * std::numbers::pi * 8.0 * t)};
}

TEST(SteadyMedian, FirstStepAfterConstructionOrResetReturnsTheInput) {
  SteadyMedian stage(smoother());
  const Vec2 p{123.4, 567.8};
  EXPECT_EQ(stage.step(p, 0.008), p);
  EXPECT_EQ(stage.fast_gate(), 0.0);  // velocity 0, gate target 0
  for (int i = 1; i < 100; ++i) stage.step(tremor_at(i * 0.008), 0.008);
  // The rate estimate and its coefficients survive a reset; a first step at
  // another interval is measured against them, not taken as a fresh start.
  const double rate = stage.rate_in_use();
  const double coefficient_rate = stage.coefficient_rate();
  stage.reset();
  EXPECT_EQ(stage.rate_in_use(), rate);
  EXPECT_EQ(stage.coefficient_rate(), coefficient_rate);
  EXPECT_EQ(stage.fast_gate(), 0.0);
  EXPECT_EQ(stage.low_energy(), 0.0);
  EXPECT_EQ(stage.section(2).previous_input, 0.0);
  const Vec2 q{-3.25, 9.5};
  EXPECT_EQ(stage.step(q, 0.0086), q);
  EXPECT_EQ(stage.rate_in_use(), rate);
  EXPECT_NE(stage.averaged_rate(), 1.0 / 0.0086);
}

TEST(SteadyMedian, EverySubStepRunsOnTheIntervalOfTheRateInUse) {
  // Intervals alternate 7.6 / 8.4 ms: the rate in use stays at the first
  // one's 131.6 Hz (the average drifts to about 125 Hz, within 10 %), so
  // the median covers round(0.18 / 0.0076) = 24 samples on every step,
  // where the measured interval would give 24 or 21.
  SteadyMedian stage(smoother());
  const double first_dt = 0.0076;
  stage.step({0.0, 0.0}, first_dt);
  const double r = stage.rate_in_use();
  ASSERT_EQ(r, 1.0 / first_dt);
  // The velocity is the step times the rate in use: the first low-pass
  // section sees it as its input.
  stage.step({3.0, 0.0}, 0.0084);
  EXPECT_EQ(stage.section(0).previous_input, r * 3.0);
  EXPECT_EQ(stage.section(1).previous_input, 0.0);
  for (int i = 2; i < 80; ++i) {
    stage.step({3.0 * i, 0.0}, i % 2 == 0 ? first_dt : 0.0084);
    ASSERT_EQ(stage.rate_in_use(), r) << i;
    ASSERT_EQ(stage.median().last_count(), static_cast<std::size_t>(std::min(i + 1, 24))) << i;
  }
}

TEST(SteadyMedian, MedianWindowAt125HzIsTwentyThreeSamples) {
  SteadyMedian stage(smoother());
  // Steps of 2 px keep the hand off the stillness anchor and the snap.
  for (int i = 0; i < 40; ++i) {
    stage.step({2.0 * i, 0.0}, 0.008);
    ASSERT_EQ(stage.median().last_count(), static_cast<std::size_t>(std::min(i + 1, 23))) << i;
  }
}

TEST(SteadyMedian, RateInUseFollowsOnlyChangesAboveTenPercent) {
  struct Case {
    double new_rate;
    bool follows;
  };
  const Case cases[] = {{135.0, false}, {115.0, false}, {140.0, true}, {150.0, true}, {100.0, true}};
  for (const auto& c : cases) {
    SteadyMedian stage(smoother());
    for (int i = 0; i < 50; ++i) stage.step({2.0 * i, 0.0}, 1.0 / 125.0);
    ASSERT_DOUBLE_EQ(stage.rate_in_use(), 125.0);
    const double r_before = stage.coefficient_rate();
    for (int i = 50; i < 150; ++i) stage.step({2.0 * i, 0.0}, 1.0 / c.new_rate);
    if (c.follows) {
      EXPECT_NEAR(stage.rate_in_use(), c.new_rate, 0.1 * c.new_rate) << c.new_rate;
      EXPECT_NE(stage.coefficient_rate(), r_before) << c.new_rate;
    } else {
      EXPECT_DOUBLE_EQ(stage.rate_in_use(), 125.0) << c.new_rate;
      EXPECT_DOUBLE_EQ(stage.coefficient_rate(), r_before) << c.new_rate;
    }
  }
}

TEST(SteadyMedian, TremorBandCornerIsClampedBelowFortyHz) {
  struct Case {
    double rate;
    double band_top_corner;
  };
  const Case cases[] = {{10.0, 4.5}, {20.0, 9.0}, {40.0, 18.0}, {125.0, 18.0}};
  for (const auto& c : cases) {
    SteadyMedian stage(smoother());
    stage.step({0.0, 0.0}, 1.0 / c.rate);
    const double h = 1.0 / stage.coefficient_rate();
    const auto a_of = [h](double corner) {
      const double tau = 1.0 / (2.0 * std::numbers::pi * corner);
      return tau / (h + tau);
    };
    EXPECT_NEAR(stage.coefficient_rate(), c.rate, 1e-9);
    EXPECT_NEAR(stage.section(0).a, a_of(2.5), 1e-15) << c.rate;
    EXPECT_NEAR(stage.section(2).a, a_of(4.0), 1e-15) << c.rate;
    EXPECT_NEAR(stage.section(4).a, a_of(c.band_top_corner), 1e-15) << c.rate;
    EXPECT_NEAR(stage.energy_factor(), 1.0 - std::exp(-h / 0.05), 1e-15);
  }
}

TEST(SteadyMedian, TremorIsSmoothedAndAStillHandGetsItsRawPositionBack) {
  const double dt = 1.0 / 128.0;  // dyadic, so the still time adds up exactly
  SteadyMedian stage(smoother());
  double max_tremor_out = 0.0;
  for (int i = 0; i < 256; ++i) {
    const Vec2 p = tremor_at(i * dt);
    const Vec2 out = stage.step(p, dt);
    if (i >= 128) max_tremor_out = std::max(max_tremor_out, std::abs(out.x - 400.0));
  }
  EXPECT_GT(stage.slow_gate(), 0.8);
  EXPECT_LT(max_tremor_out, 2.0);  // raw swings 4 px

  // Come to rest away from the tremor, within 1.5 px of the first resting
  // sample. The intervals wobble by 4 %: the still time counts in the
  // interval of the rate in use, which stays 1/128 s.
  SplitMix rng(3);
  bool faded = false;
  for (int k = 0; k < 40; ++k) {
    const Vec2 p{420.0 + rng.uniform(-0.5, 0.5), 320.0 + rng.uniform(-0.5, 0.5)};
    const Vec2 out = stage.step(p, dt * (k % 2 == 0 ? 1.04 : 0.96));
    ASSERT_EQ(stage.rate_in_use(), 128.0);
    const double still = stage.still_time();
    ASSERT_EQ(still, k * dt) << k;
    if (still >= 0.12) {
      ASSERT_TRUE(same_bits(out.x, p.x) && same_bits(out.y, p.y)) << k;
      EXPECT_EQ(stage.median().fill(), 0u);
    } else if (still > 0.06 && !(out == p)) {
      faded = true;
    }
  }
  EXPECT_TRUE(faded);
}

TEST(SteadyMedian, StillnessCountsWithinOnePointFivePixelsOfTheAnchor) {
  struct Case {
    Vec2 offset;
    bool still;
  };
  const Case cases[] = {{{1.5, 0.0}, true}, {{0.0, -1.5}, true}, {{1.25, 0.75}, true},
                        {{1.5001, 0.0}, false}, {{1.0625, 1.0625}, false}};
  for (const Case& c : cases) {
    SteadyMedian stage(smoother());
    const Vec2 anchor{200.0, 100.0};
    stage.step(anchor, 1.0 / 128.0);
    stage.step(anchor + c.offset, 1.0 / 128.0);
    EXPECT_EQ(stage.still_time(), c.still ? 1.0 / 128.0 : 0.0) << c.offset.x << ", " << c.offset.y;
  }
}

TEST(SteadyMedian, TinyStepsWhileTheFastGateIsClosedPassRawAndClearTheHistory) {
  SteadyMedian stage(smoother());
  for (int i = 0; i < 30; ++i) stage.step({2.0 * i, 0.0}, 0.008);  // smooth, tremor-free: gate stays shut
  ASSERT_LE(stage.fast_gate(), 0.1);
  ASSERT_GT(stage.median().fill(), 0u);
  const Vec2 p{58.25, 0.25};  // within 0.5 px of the last input
  const Vec2 out = stage.step(p, 0.008);
  EXPECT_TRUE(same_bits(out.x, p.x) && same_bits(out.y, p.y));
  EXPECT_EQ(stage.median().fill(), 0u);
}

}  // namespace
}  // namespace calmhand::stabilizer
