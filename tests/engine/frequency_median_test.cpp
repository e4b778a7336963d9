/*
 * Feeds SpectralMedian still, trembling and moving samples and checks how it chooses its median
 * window and output corner. A high voluntary share, as at rest, gives a short window and a high
 * corner, while tremor lowers the share and gives a long window and a low corner. The rate
 * estimate that sizes the window and sets the filter coefficients is kept apart from the other
 * state: it ignores small changes and survives reset(), so the intervals a stage has seen before
 * affect its later steps.
 */
#include "calmhand/stabilizer-core/frequency_median.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace calmhand::stabilizer {
namespace {

constexpr double kPi = std::numbers::pi;

SpectralMedianParams spectral() { return {}; }  // the spectral_steady values are the defaults

TEST(SpectralMedian, FirstStepReturnsTheSampleAndAnInfiniteRateChangesNothing) {
  SpectralMedian stage(spectral());
  EXPECT_EQ(stage.step({10.0, 20.0}, 4.9e-324), (Vec2{10.0, 20.0}));  // 1 / dt overflows
  EXPECT_FALSE(stage.primed());
  EXPECT_EQ(stage.median().fill(), 0u);
  const Vec2 p{321.5, -12.25};
  // The rejected sample left the stage unprimed, so this one counts as the first and comes back
  // unchanged.
  EXPECT_EQ(stage.step(p, 0.008), p);
  EXPECT_TRUE(stage.primed());
}

struct RestOrTremorCase {
  double rate;
  bool tremor;
  std::size_t min_count, max_count;
  double min_corner, max_corner;
};
void PrintTo(const RestOrTremorCase& c, std::ostream* os) { *os << c.rate << " Hz" << (c.tremor ? " tremor" : " rest"); }


class SpectralMedianBands : public testing::TestWithParam<RestOrTremorCase> {};

TEST_P(SpectralMedianBands, VoluntaryShareSetsWindowAndCorner) {
  const auto c = GetParam();
  SpectralMedian stage(spectral());
  const double dt = 1.0 / c.rate;
  for (int i = 0; i < static_cast<int>(2.0 * c.rate); ++i) {
    const double t = i * dt;
    const double wobble = c.tremor ? 5.0 * std::sin(2.0 * kPi * 8.0 * t) : 0.0;
    stage.step({500.0 + wobble, 300.0 + 0.5 * wobble}, dt);
  }
  if (c.tremor) {
    EXPECT_LT(stage.voluntary_share(), 0.05);
  } else {
    EXPECT_GT(stage.voluntary_share(), 0.999);
    EXPECT_LT(stage.low_energy() + stage.high_energy(), 1e-6);
  }
  EXPECT_GE(stage.median().last_count(), c.min_count);
  EXPECT_LE(stage.median().last_count(), c.max_count);
  EXPECT_GE(stage.last_output_corner_hz(), c.min_corner);
  EXPECT_LE(stage.last_output_corner_hz(), c.max_corner);
}

// The count is window length times rate: 5 ms at 125 Hz is 0.6 of a sample, yet one is still used,
// and at 1000 Hz it is 5. For tremor, 0.3 s gives up to 300 samples at 1000 Hz and 37.5 at 125 Hz.
INSTANTIATE_TEST_SUITE_P(
    RestAndTremor, SpectralMedianBands,
    testing::Values(RestOrTremorCase{125.0, false, 1, 1, 40.7, 40.81},   // 5 ms window, ~40.8 Hz
                    RestOrTremorCase{1000.0, false, 5, 5, 40.7, 40.81},  //
                    RestOrTremorCase{1000.0, true, 280, 300, 0.8, 3.0},  // 0.3 s window, low corner
                    RestOrTremorCase{125.0, true, 35, 38, 0.8, 3.0}));

TEST(SpectralMedian, CoefficientsKeepTheirCornersAndIgnoreSmallRateChanges) {
  SpectralMedian stage(spectral());
  stage.step({0.0, 0.0}, 0.1);  // 10 Hz: the lowest rate the engine lets through
  const double r = stage.coefficient_rate();
  ASSERT_NEAR(r, 10.0, 1e-12);
  // With r = 10, w0 is pi / 2, so the cosine is 0 and alpha about 0.707. That makes b1 about 0.586
  // and a2 about 0.172, the values of a second-order Butterworth low-pass.
  const double w0 = 2.0 * kPi * 2.5 / r;  // 2.5 Hz stays below the 4.5 Hz limit
  const double alpha = std::sin(w0) / std::sqrt(2.0);
  EXPECT_NEAR(stage.low_section(0).b1, (1.0 - std::cos(w0)) / (1.0 + alpha), 1e-15);
  EXPECT_NEAR(stage.low_section(0).a2, (1.0 - alpha) / (1.0 + alpha), 1e-15);

  for (int i = 0; i < 100; ++i) stage.step({0.0, 0.0}, 1.0 / 10.9);  // 9 % faster
  EXPECT_EQ(stage.coefficient_rate(), r);
  // 12 Hz is 20 % away from the rate in use, so this time the coefficients must follow; the check
  // asks for more than 11 and not for 12 exactly.
  for (int i = 0; i < 100; ++i) stage.step({0.0, 0.0}, 1.0 / 12.0);
  EXPECT_GT(stage.coefficient_rate(), 11.0);
}

TEST(SpectralMedian, VelocityUsesTheMeasuredIntervalWindowAndOutputTheRateInUse) {
  SpectralMedian stage(spectral());
  for (int i = 0; i < 1000; ++i) stage.step({100.0, 100.0}, 0.001);  // at rest, 1000 Hz
  ASSERT_EQ(stage.median().last_count(), 5u);
  const double speed_before = stage.smoothed_speed();
  // One late sample that moved 1.2 px in 1.2 ms: 1000 px/s. The rate in use
  // stays 1000 Hz, so the 5 ms window is still 5 samples (not 4).
  const double dt = 0.0012;
  stage.step({101.2, 100.0}, dt);
  EXPECT_EQ(stage.coefficient_rate(), 1000.0);
  EXPECT_EQ(stage.median().last_count(), 5u);
  const double v = (101.2 - 100.0) / dt;
  // k is about 0.0185, so the speed rises by about 18.50 px/s. Using the 1 ms period of the rate
  // in use instead would give about 18.56, which the tolerance tells apart.
  const double k = dt / (1.0 / (2.0 * kPi * 2.5) + dt);
  EXPECT_NEAR(stage.smoothed_speed(), speed_before + k * (v - speed_before), 1e-9);
}

TEST(SpectralMedian, ResetKeepsTheRateEstimate) {
  SpectralMedian stage(spectral());
  for (int i = 0; i < 50; ++i) stage.step({i * 3.0, 0.0}, 0.002);
  const double r = stage.coefficient_rate();
  stage.reset();
  // Still primed because the rate is kept, although the window is empty and the share is back at
  // 0. The next sample therefore comes back as it is.
  EXPECT_TRUE(stage.primed());
  EXPECT_EQ(stage.coefficient_rate(), r);
  EXPECT_EQ(stage.voluntary_share(), 0.0);
  EXPECT_EQ(stage.median().fill(), 0u);
  EXPECT_EQ(stage.step({7.0, 8.0}, 0.002), (Vec2{7.0, 8.0}));
}

}  // namespace
}  // namespace calmhand::stabilizer
