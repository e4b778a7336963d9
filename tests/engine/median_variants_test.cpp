// The two alternative forms of the median presets against the default one,
// each on a small fixture that shows the default's harm.

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <variant>

#include "calmhand/engine-host-core/engine.hpp"
#include "calmhand/engine-host-core/engine_variants.hpp"
#include "calmhand/engine-host-core/tremor_engine.hpp"
#include "test_support.hpp"

namespace calmhand::engine {
namespace {

using engine_test::SplitMix;

constexpr double kPi = std::numbers::pi;

TEST(MedianVariants, BothOffBuildsTheDefaultEngine) {
  for (std::uint8_t preset = 0; preset < kPresetCount; ++preset) {
    const EnginePtr a = build_engine(preset);
    const EnginePtr b = build_engine_with_variants(preset, {});
    for (int i = 0; i < 400; ++i) {
      const double x = 200.0 + 3.0 * std::sin(2.0 * kPi * 8.0 * i * 0.004) + 0.5 * i;
      ASSERT_EQ(engine_step(a.get(), x, 100.0, 0.004, 0), engine_step(b.get(), x, 100.0, 0.004, 0));
    }
  }
}

// Largest |output step| - |raw step| over a reach that ends in slow creeping
// after a stretch of tremor, at 1000 Hz.
double largest_jump_at_reach_end(MedianVariants variants) {
  const EnginePtr e = build_engine_with_variants(3, variants);
  const double dt = 0.001;
  Point previous_raw{}, previous_out{};
  double worst = 0.0;
  double x = 500.0;
  for (int i = 0; i < 3000; ++i) {
    const double t = i * dt;
    double px = 0.0, py = 300.0;
    if (i < 1000) {  // hover with a 5 px tremor: the gate opens
      px = x + 5.0 * std::sin(2.0 * kPi * 8.0 * t);
      py += 4.0 * std::cos(2.0 * kPi * 8.0 * t);
    } else if (i < 1300) {  // a quick tremor-free reach of 150 px
      x += 0.5;
      px = x;
    } else {  // creeping onto the target at 0.2 px per sample
      x += 0.2;
      px = x;
    }
    const Point raw{px, py};
    const Point out = engine_step(e.get(), raw.x, raw.y, dt, 0);
    if (i > 0) {
      const double out_step = std::hypot(out.x - previous_out.x, out.y - previous_out.y);
      const double raw_step = std::hypot(raw.x - previous_raw.x, raw.y - previous_raw.y);
      if (i > 1000) worst = std::max(worst, out_step - raw_step);
    }
    previous_raw = raw;
    previous_out = out;
  }
  return worst;
}

TEST(MedianVariants, SnapNearOutputRemovesTheJumpAtTheEndOfAReach) {
  const double written = largest_jump_at_reach_end({});
  const double near_output = largest_jump_at_reach_end({.snap_requires_near_output = true});
  EXPECT_GT(written, 10.0);  // the lagging output snaps to raw in one event
  EXPECT_LT(near_output, 1.0);
}

// 125 Hz with 2 % of the intervals at the host's shortest 0.1 ms.
TEST(MedianVariants, MeanIntervalRateIsNotDominatedByShortBursts) {
  struct Result {
    double rate_in_use;
    double window_span_s;
  };
  const auto run = [](MedianVariants variants) {
    const EnginePtr e = build_engine_with_variants(3, variants);
    SplitMix rng(42);
    double t = 0.0;
    for (int i = 0; i < 5000; ++i) {
      const double dt = rng.below(50) == 0 ? 0.0001 : 0.008;
      t += dt;
      const double x = 300.0 + 4.0 * std::sin(2.0 * kPi * 8.0 * t) + 20.0 * t;
      engine_step(e.get(), x, 200.0, dt, 0);
    }
    const auto& stage = std::get<stabilizer::SteadyMedian>(e->stabilizer);
    // The median covers last_count samples, nearly all 8 ms apart.
    return Result{stage.rate_in_use(), static_cast<double>(stage.median().last_count()) * 0.008};
  };
  const Result written = run({});
  const Result mean_interval = run({.rate_from_mean_interval = true});
  EXPECT_GT(written.rate_in_use, 250.0);
  EXPECT_GT(written.window_span_s, 0.35);  // twice the intended 0.18 s and more
  EXPECT_NEAR(mean_interval.rate_in_use, 127.0, 13.0);
  EXPECT_NEAR(mean_interval.window_span_s, 0.18, 0.03);
}

TEST(MedianVariants, MeanIntervalAlsoServesTheSpectralStage) {
  const auto rate = [](MedianVariants variants) {
    const EnginePtr e = build_engine_with_variants(4, variants);
    SplitMix rng(43);
    for (int i = 0; i < 5000; ++i) engine_step(e.get(), 300.0 + (i % 7), 200.0, rng.below(50) == 0 ? 0.0001 : 0.008, 0);
    return std::get<stabilizer::SpectralMedian>(e->stabilizer).coefficient_rate();
  };
  EXPECT_GT(rate({}), 250.0);
  EXPECT_NEAR(rate({.rate_from_mean_interval = true}), 127.0, 13.0);
}

}  // namespace
}  // namespace calmhand::engine
