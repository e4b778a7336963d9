/*
 * Drives BmflcFilter with synthetic pointer streams and checks its tremor fit, its covariance
 * upkeep and the gains that limit its correction. The first step only stores the sample, so
 * adaptation starts with the second. Later steps high-pass the input, fit a cosine and a sine
 * weight per frequency, and subtract the part the cancel mask selects, while residual_output() has
 * the whole fit removed. Weights, phases, covariance, gains and the hold timer carry over from
 * step to step, so each test builds its own filter and the order of its steps matters.
 */
#include "calmhand/stabilizer-core/bmflc.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "test_support.hpp"

namespace calmhand::stabilizer {
namespace {

using engine_test::SplitMix;

constexpr double kPi = std::numbers::pi;

BmflcConfig reference() { return {}; }  // the defaults are the presets' block
BmflcConfig conservative() {
  BmflcConfig c;
  c.cancel_low_hz = 7.0;
  return c;
}

TEST(Bmflc, GridAndCancelMask) {
  const BmflcFilter ref(reference());
  const BmflcFilter con(conservative());
  for (std::size_t i = 0; i < BmflcFilter::kFrequencies; ++i) {
    const double f = 4.0 + 0.5 * static_cast<double>(i);
    EXPECT_DOUBLE_EQ(ref.frequency(i), f);
    EXPECT_EQ(ref.cancel_mask(i), f >= 5.0 ? 1.0 : 0.0) << f;
    EXPECT_EQ(con.cancel_mask(i), f >= 7.0 ? 1.0 : 0.0) << f;
  }
  // The covariance is a flat kWeights by kWeights array that starts as the identity: index 0 is on
  // the diagonal, index 1 is its neighbour in the same row. The closed form further down relies on
  // this start.
  EXPECT_EQ(ref.covariance()[0], 1.0);
  EXPECT_EQ(ref.covariance()[1], 0.0);
}

TEST(Bmflc, FirstStepOnlyPrimes) {
  BmflcFilter f(reference());
  const Vec2 raw{812.5, 33.0};
  EXPECT_EQ(f.step(raw, 0.008), raw);
  EXPECT_TRUE(f.primed());
  EXPECT_EQ(f.sample_count(), 0u);
  EXPECT_EQ(f.residual_output(), raw);
  EXPECT_EQ(f.phase(3), 0.0);
  // The same position again: a zero residual still counts as an adapting step, so the counter
  // moves from 0 to 1 and needs no movement to do so.
  f.step({812.5, 33.0}, 0.008);
  EXPECT_EQ(f.sample_count(), 1u);
  EXPECT_TRUE(f.adapted_last_step());
}

// From the identity covariance, one update has q = r.r = 17 (a cosine and a
// sine per frequency), so k = r / (lambda + 17) and every component gets the
// same share of the residual.
TEST(Bmflc, FirstAdaptingStepMatchesTheClosedForm) {
  BmflcFilter f(reference());
  const double dt = 0.01;
  const Vec2 raw0{500.0, 200.0};
  // The moves are tiny on purpose: 0.01 px in 10 ms is 1 px/s, far below the 40 px/s where the
  // speed gain starts to fall, so the correction arrives unscaled and the closed form holds.
  const Vec2 raw1{500.01, 199.98};
  f.step(raw0, dt);
  const Vec2 out = f.step(raw1, dt);
  ASSERT_TRUE(f.adapted_last_step());

  const double alpha = dt / (1.0 / (2.0 * kPi * 2.0) + dt);
  const double lambda = std::exp(-dt / 0.75);
  const auto axis = [&](double r0, double r1, double got_out, double got_residual, int index) {
    const double s1 = r0 + alpha * (r1 - r0);
    const double s2 = r0 + alpha * (s1 - r0);
    // Two cascaded 2 Hz low-passes, both primed at r0, give s2, and the filter fits what they
    // leave over. For x, alpha is about 0.1116, so s2 moves by alpha squared, 1.2 % of the 0.01 px
    // step, d is about 0.009875 and share about 0.000549.
    const double d = r1 - s2;
    const double share = d / (lambda + 17.0);
    // Each frequency contributes share * (cos² + sin²) = share, whatever its phase. The full fit
    // is therefore 17 shares, and the cancelled part is one share for each of the 15 grid points
    // from 5 to 12 Hz.
    EXPECT_NEAR(got_residual, r1 - 17.0 * share, 1e-12) << index;
    EXPECT_NEAR(got_out, r1 - 15.0 * share, 1e-12) << index;  // 5 to 12 Hz are cancelled
    const auto& w = f.weights(index);
    for (std::size_t i = 0; i < BmflcFilter::kFrequencies; ++i) {
      const double phi = 2.0 * kPi * (4.0 + 0.5 * static_cast<double>(i)) * dt;
      EXPECT_NEAR(f.phase(i), phi, 1e-12);
      EXPECT_NEAR(w[2 * i], share * std::cos(phi), 1e-15);
      EXPECT_NEAR(w[2 * i + 1], share * std::sin(phi), 1e-15);
    }
  };
  axis(raw0.x, raw1.x, out.x, f.residual_output().x, 0);
  axis(raw0.y, raw1.y, out.y, f.residual_output().y, 1);

  const double c0 = std::cos(2.0 * kPi * 4.0 * dt);
  const double s0 = std::sin(2.0 * kPi * 4.0 * dt);
  constexpr std::size_t n = BmflcFilter::kWeights;
  // The update is (P - k r^T P) / lambda with P the identity. The extra 1e-6 goes on the diagonal
  // only, which is why the off-diagonal check on the next line has no such term.
  EXPECT_NEAR(f.covariance()[0], (1.0 - c0 * c0 / (lambda + 17.0)) / lambda + 1e-6, 1e-12);
  EXPECT_NEAR(f.covariance()[1], -c0 * s0 / (lambda + 17.0) / lambda, 1e-12);
  EXPECT_EQ(f.covariance()[1], f.covariance()[n]);  // symmetrised on counter 0
}

// A resting hand with a small tremor on each axis: x at 8 Hz, y at 6 Hz.
// The canceller must learn both and subtract those it is told to cancel.
struct ConvergenceCase {
  const char* name;
  BmflcConfig config;
  double max_x_ratio;  // remaining / raw tremor amplitude, upper bound
  // A lower bound proves that a tremor below the cancel band is left alone; 0.0 switches that
  // check off for axes that should be cancelled.
  double min_y_ratio;
  double max_y_ratio;
};
void PrintTo(const ConvergenceCase& c, std::ostream* os) { *os << c.name; }


class BmflcConvergence : public testing::TestWithParam<ConvergenceCase> {};

TEST_P(BmflcConvergence, LearnsASmallTremorAtRest) {
  const auto c = GetParam();
  BmflcFilter f(c.config);
  const double dt = 1.0 / 500.0;
  double raw_x = 0, raw_y = 0, left_x = 0, left_y = 0, full_x = 0;
  for (int i = 0; i < 2500; ++i) {
    const double t = i * dt;
    const Vec2 raw{640.0 + 3.0 * std::sin(2.0 * kPi * 8.0 * t + 0.3), 360.0 + 2.0 * std::cos(2.0 * kPi * 6.0 * t)};
    const Vec2 out = f.step(raw, dt);
    // Steps 2000 to 2499 span one second at 500 Hz, which holds 8 whole periods of x and 6 of y.
    // The sums of squares then compare RMS amplitudes without a bias from a partial period.
    if (i >= 2000) {  // the last second
      raw_x += (raw.x - 640.0) * (raw.x - 640.0);
      raw_y += (raw.y - 360.0) * (raw.y - 360.0);
      left_x += (out.x - 640.0) * (out.x - 640.0);
      left_y += (out.y - 360.0) * (out.y - 360.0);
      full_x += (f.residual_output().x - 640.0) * (f.residual_output().x - 640.0);
    }
  }
  EXPECT_LT(std::sqrt(left_x / raw_x), c.max_x_ratio);
  EXPECT_GT(std::sqrt(left_y / raw_y), c.min_y_ratio);
  EXPECT_LT(std::sqrt(left_y / raw_y), c.max_y_ratio);
  // The residual for the motion lead removes every fitted component.
  EXPECT_LT(std::sqrt(full_x / raw_x), 0.2);
  EXPECT_EQ(f.hold_gain(), 1.0);
  // The x tremor alone peaks at 3 * 2 pi * 8, about 151 px/s, above the 40 px/s limit. A gain of
  // exactly 1 requires that the tremor's own speed does not count in full as hand movement.
  EXPECT_EQ(f.speed_gain(), 1.0);
}

// Both blocks cancel x at 8 Hz. Only the conservative one, which starts at 7 Hz, must leave the 6
// Hz on y near its raw size, hence 0.8 to 1.2.
INSTANTIATE_TEST_SUITE_P(Presets, BmflcConvergence,
                         testing::Values(ConvergenceCase{"reference", reference(), 0.2, 0.0, 0.2},
                                         ConvergenceCase{"conservative", conservative(), 0.2, 0.8, 1.2}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(Bmflc, CovarianceIsSymmetrisedEverySixtyFourthStep) {
  BmflcFilter f(reference());
  const auto symmetric = [&f] {
    const auto& p = f.covariance();
    constexpr std::size_t n = BmflcFilter::kWeights;
    for (std::size_t j = 0; j < n; ++j) {
      for (std::size_t l = j + 1; l < n; ++l) {
        if (p[j * n + l] != p[l * n + j]) return false;
      }
    }
    return true;
  };
  f.step({100.0, 100.0}, 0.002);
  int asymmetric_steps = 0;
  for (int i = 0; i < 300; ++i) {
    // Read before the step, because the symmetrising pass goes by the count before it is
    // incremented. The 300 steps meet it at 0, 64, 128, 192 and 256.
    const std::uint64_t counter = f.sample_count();
    const double t = i * 0.002;
    f.step({100.0 + 2.0 * std::sin(2.0 * kPi * 7.0 * t), 100.0 + std::cos(2.0 * kPi * 5.0 * t)}, 0.002);
    ASSERT_TRUE(f.adapted_last_step());
    if (counter % 64 == 0) {
      ASSERT_TRUE(symmetric()) << counter;
    } else if (!symmetric()) {
      ++asymmetric_steps;
    }
  }
  EXPECT_GT(asymmetric_steps, 0);  // rounding does drift it between passes
}

TEST(Bmflc, CovarianceTraceIsCappedWhereTheRegressorLeavesDirectionsUnexcited) {
  // At 10 Hz the 17 phases repeat every 20 samples, so fewer than 34
  // directions are ever excited and forgetting inflates the rest by 1 / lambda
  // per step. The trace cap keeps them finite.
  BmflcFilter f(reference());
  const double dt = 0.1;
  constexpr std::size_t n = BmflcFilter::kWeights;
  double largest = 0.0;
  // Here lambda is exp(-0.1 / 0.75), about 0.875, so an unexcited direction grows about 14 % a
  // step and passes 1e6 after some 104 steps. 2000 steps leave plenty of time at the cap.
  for (int i = 0; i < 2000; ++i) {
    const Vec2 out = f.step({500.0 + (i % 2 == 0 ? 1.0 : -1.0), 300.0}, dt);
    ASSERT_TRUE(std::isfinite(out.x) && std::isfinite(out.y)) << i;
    double trace = 0.0;
    for (std::size_t j = 0; j < n; ++j) trace += f.covariance()[j * n + j];
    largest = std::max(largest, trace);
  }
  ASSERT_TRUE(f.adapted_last_step());
  EXPECT_GT(largest, 0.999e6);  // the cap was reached
  EXPECT_LE(largest, 1e6 * (1.0 + 1e-12));
}

TEST(Bmflc, AnAbruptMoveHoldsAdaptationAndFadesTheCorrection) {
  BmflcFilter f(reference());
  const double dt = 1.0 / 1000.0;
  double t = 0.0;
  const auto tremor = [&](double offset) {
    return Vec2{200.0 + offset + 2.0 * std::sin(2.0 * kPi * 9.0 * t), 200.0};
  };
  for (int i = 0; i < 1000; ++i, t += dt) f.step(tremor(0.0), dt);
  // A copy, not a reference, so the comparison after the jump can detect a change in the weights.
  const auto weights_before = f.weights(0);

  // A 20 px jump: the residual exceeds 15 px and starts the hold.
  f.step(tremor(20.0), dt);
  t += dt;
  // The step that starts the 0.3 s hold already takes its own dt off the timer.
  EXPECT_NEAR(f.hold_timer(), 0.3 - dt, 1e-12);
  EXPECT_EQ(f.weights(0), weights_before);
  int steps_to_zero = 1;
  while (f.hold_gain() > 0.0) {
    f.step(tremor(20.0), dt);
    t += dt;
    ++steps_to_zero;
  }
  // At 1 ms the gain drops 0.04 a step, so 25 steps reach zero, counting the jump itself. The 26th
  // allows for a rounding remainder.
  EXPECT_LE(steps_to_zero, 26);  // 40 per second: 25 ms

  // Once the hold has run out the gain climbs back at 4 per second.
  int held = 0;
  while (f.hold_timer() > 0.0 && held < 2000) {
    f.step(tremor(20.0), dt);
    t += dt;
    ++held;
  }
  ASSERT_LT(held, 2000);
  EXPECT_EQ(f.hold_gain(), 0.0);
  // The step that used up the timer still left the gain at 0; the climb begins one step later,
  // with 4 * 0.001 = 0.004.
  f.step(tremor(20.0), dt);
  EXPECT_NEAR(f.hold_gain(), 4.0 * dt, 1e-12);
}

TEST(Bmflc, SpeedGainTargetsFallLinearlyBetweenFortyAndTwelveHundred) {
  struct Case {
    double speed;
    double gain;
  };
  // Between the limits the gain is (1200 - speed) / 1160, so 620 px/s gives 580 / 1160 = 0.5. The
  // outer cases check the clamps at 1 and 0. Three seconds of steady motion let the smoothed
  // values settle to within 1e-6.
  for (const Case c : {Case{20.0, 1.0}, Case{620.0, 0.5}, Case{1200.0, 0.0}, Case{2000.0, 0.0}}) {
    BmflcFilter f(reference());
    const double dt = 1.0 / 1000.0;
    for (int i = 0; i < 3000; ++i) f.step({c.speed * i * dt, 100.0}, dt);
    EXPECT_NEAR(f.speed_gain(), c.gain, 1e-6) << c.speed;
  }
}

TEST(Bmflc, CorrectionNeverExceedsFifteenPixelsAndResetMatchesANewFilter) {
  BmflcFilter f(reference());
  BmflcFilter fresh(reference());
  SplitMix rng(11);
  double t = 0.0;
  for (int i = 0; i < 20000; ++i) {
    const double dt = rng.uniform(0.001, 0.02);
    t += dt;
    const Vec2 raw{300.0 + 40.0 * std::sin(2.0 * kPi * 0.3 * t) + 14.0 * std::sin(2.0 * kPi * 7.0 * t) +
                       rng.uniform(-3, 3),
                   300.0 + 30.0 * std::sin(2.0 * kPi * 11.0 * t)};
    const Vec2 out = f.step(raw, dt);
    ASSERT_LE(std::abs(out.x - raw.x), 15.0);
    ASSERT_LE(std::abs(out.y - raw.y), 15.0);
  }
  EXPECT_EQ(f.sample_count(), 19999u);
  f.reset();
  for (int i = 0; i < 500; ++i) {
    const Vec2 raw{10.0 + std::sin(i * 0.3), 20.0 + std::cos(i * 0.2)};
    // Exact equality, so any weight, phase, covariance entry or gain that survived reset() and
    // affects the output would show up here.
    ASSERT_EQ(f.step(raw, 0.004), fresh.step(raw, 0.004)) << i;
  }
}

}  // namespace
}  // namespace calmhand::stabilizer
