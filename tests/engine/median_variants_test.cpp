// The alternative forms of the median presets against the original one,
// each on a small fixture that shows the original's harm, and the engine
// build_engine builds by default.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numbers>
#include <variant>

#include "calmhand/engine-host-core/engine.hpp"
#include "calmhand/engine-host-core/engine_variants.hpp"
#include "calmhand/engine-host-core/tremor_engine.hpp"
#include "calmhand/stabilizer-core/steady_median.hpp"
#include "test_support.hpp"

namespace calmhand::engine {
namespace {

using engine_test::SplitMix;

constexpr double kPi = std::numbers::pi;
constexpr MedianVariants kOriginal{};

TEST(MedianVariants, DefaultVariantsBuildTheDefaultEngineAndOneEuroPresetsIgnoreThem) {
  for (std::uint8_t preset = 0; preset < kPresetCount; ++preset) {
    const EnginePtr a = build_engine(preset);
    const EnginePtr b = build_engine_with_variants(preset, kDefaultMedianVariants);
    const EnginePtr all_on = build_engine_with_variants(preset, {true, true, true});
    const bool one_euro = preset < 3;
    for (int i = 0; i < 400; ++i) {
      const double x = 200.0 + 3.0 * std::sin(2.0 * kPi * 8.0 * i * 0.004) + 0.5 * i;
      const Point out = engine_step(a.get(), x, 100.0, 0.004, 0);
      ASSERT_EQ(out, engine_step(b.get(), x, 100.0, 0.004, 0));
      const Point other = engine_step(all_on.get(), x, 100.0, 0.004, 0);
      if (one_euro) {
        ASSERT_EQ(out, other);
      }
    }
  }
}

// A hover with a 5 px tremor (the gate opens), then a quick tremor-free
// reach of 150 px at 0.5 px per sample (steps small enough for the snap
// bypass once the fast gate closes), creeping onto the target at 0.2 px per
// sample, and a rest. 1000 Hz.
struct ReachEnd {
  double largest_jump;  // |output step| - |raw step| after the hover
  Point last_out;
  Point last_raw;
};

ReachEnd reach_with_bypass(const EnginePtr& e) {
  const double dt = 0.001;
  Point previous_raw{}, previous_out{};
  ReachEnd r{0.0, {}, {}};
  double x = 500.0;
  for (int i = 0; i < 3500; ++i) {
    const double t = i * dt;
    double px = 0.0, py = 300.0;
    if (i < 1000) {
      px = x + 5.0 * std::sin(2.0 * kPi * 8.0 * t);
      py += 4.0 * std::cos(2.0 * kPi * 8.0 * t);
    } else if (i < 1300) {
      x += 0.5;
      px = x;
    } else if (i < 3000) {
      x += 0.2;
      px = x;
    } else {
      px = x;
    }
    const Point raw{px, py};
    const Point out = engine_step(e.get(), raw.x, raw.y, dt, 0);
    if (i > 1000) {
      const double out_step = std::hypot(out.x - previous_out.x, out.y - previous_out.y);
      const double raw_step = std::hypot(raw.x - previous_raw.x, raw.y - previous_raw.y);
      r.largest_jump = std::max(r.largest_jump, out_step - raw_step);
    }
    previous_raw = raw;
    previous_out = out;
  }
  r.last_out = previous_out;
  r.last_raw = previous_raw;
  return r;
}

TEST(MedianVariants, SnapFormsAtTheEndOfAReach) {
  struct Case {
    const char* form;
    std::uint8_t preset;
    std::function<EnginePtr(std::uint8_t)> build;
    bool jumps;            // a lagging output steps onto raw in one event
    double largest_jump;   // bound (jumps) or limit (no jump), px
  };
  const auto with = [](MedianVariants v) {
    return [v](std::uint8_t p) { return build_engine_with_variants(p, v); };
  };
  const std::function<EnginePtr(std::uint8_t)> by_default = [](std::uint8_t p) { return build_engine(p); };
  const Case cases[] = {
      {"original", 3, with(kOriginal), true, 10.0},
      {"original", 5, with(kOriginal), true, 10.0},
      {"original", 6, with(kOriginal), true, 10.0},
      {"near output", 3, with({.snap_requires_near_output = true}), false, 1.0},
      {"cross-fade", 3, with({.snap_cross_fade = true}), false, 3.0},
      {"default", 3, by_default, false, 3.0},
      {"default", 5, by_default, false, 3.0},
      {"default", 6, by_default, false, 3.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.form) + ", preset " + std::to_string(c.preset));
    const ReachEnd r = reach_with_bypass(c.build(c.preset));
    if (c.jumps) {
      EXPECT_GT(r.largest_jump, c.largest_jump);
    } else {
      EXPECT_LT(r.largest_jump, c.largest_jump);
    }
    // Every form is back on the raw position exactly after the rest.
    EXPECT_EQ(r.last_out, r.last_raw);
  }
}

// The cross-fade itself: the offset the output had when the bypass began
// shrinks linearly and is gone, exactly, after 0.05 s. Dyadic dt, so the
// rate in use is exactly 1024 Hz.
TEST(MedianVariants, CrossFadeShedsTheOffsetEvenlyOverFiftyMilliseconds) {
  stabilizer::SteadyMedian stage(stabilizer::SteadyMedianParams{}, {.snap_cross_fade = true});
  const double h = 1.0 / 1024.0;
  double x = 500.0;
  stabilizer::Vec2 previous_in{}, previous_out{};
  int fade_step = -1;
  stabilizer::Vec2 start_offset{};
  for (int i = 0; i < 1024 + 600; ++i) {
    stabilizer::Vec2 p{x, 300.0};
    if (i < 1024) {
      const double t = i * h;
      p = {x + 5.0 * std::sin(2.0 * kPi * 8.0 * t), 300.0 + 4.0 * std::cos(2.0 * kPi * 8.0 * t)};
    } else {
      x += 0.5;
      p = {x, 300.0};
    }
    const stabilizer::Vec2 out = stage.step(p, h);
    if (fade_step < 0 && stage.fade_time_left() > 0.0) {
      fade_step = i;
      start_offset = previous_out - previous_in;
      ASSERT_GT(stabilizer::norm(start_offset), 10.0);  // the original form would jump this far
    }
    if (fade_step >= 0 && i == fade_step + 10) {  // a reset mid-fade forgets the offset
      stabilizer::SteadyMedian twin = stage;
      twin.reset();
      EXPECT_EQ(twin.step(p, h), p);
      EXPECT_EQ(twin.fade_time_left(), 0.0);
    }
    if (fade_step >= 0) {
      const double left = 0.05 - (i - fade_step + 1) * h;
      if (left > 0.0) {
        EXPECT_NEAR(out.x - p.x, start_offset.x * left / 0.05, 1e-9) << "step " << i - fade_step;
        EXPECT_NEAR(out.y - p.y, start_offset.y * left / 0.05, 1e-9) << "step " << i - fade_step;
      } else if (i - fade_step < 60) {
        EXPECT_EQ(out, p) << "step " << i - fade_step;  // the reach still passes raw
      }
    }
    previous_in = p;
    previous_out = out;
  }
  EXPECT_GE(fade_step, 0);
}

// 125 Hz with 2 % of the intervals at the host's shortest 0.1 ms.
TEST(MedianVariants, MeanIntervalRateIsNotDominatedByShortBursts) {
  struct Result {
    double rate_in_use;
    double window_span_s;
  };
  const auto run = [](const EnginePtr& e) {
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
  const Result original = run(build_engine_with_variants(3, kOriginal));
  EXPECT_GT(original.rate_in_use, 250.0);
  EXPECT_GT(original.window_span_s, 0.35);  // twice the intended 0.18 s and more
  for (const bool by_default : {false, true}) {
    SCOPED_TRACE(by_default ? "default engine" : "mean-interval variant alone");
    const Result r = run(by_default ? build_engine(3) : build_engine_with_variants(3, {.rate_from_mean_interval = true}));
    EXPECT_NEAR(r.rate_in_use, 127.0, 13.0);
    EXPECT_NEAR(r.window_span_s, 0.18, 0.03);
  }
}

TEST(MedianVariants, MeanIntervalAlsoServesTheSpectralStage) {
  const auto rate = [](const EnginePtr& e) {
    SplitMix rng(43);
    for (int i = 0; i < 5000; ++i) engine_step(e.get(), 300.0 + (i % 7), 200.0, rng.below(50) == 0 ? 0.0001 : 0.008, 0);
    return std::get<stabilizer::SpectralMedian>(e->stabilizer).coefficient_rate();
  };
  EXPECT_GT(rate(build_engine_with_variants(4, kOriginal)), 250.0);
  EXPECT_NEAR(rate(build_engine_with_variants(4, {.rate_from_mean_interval = true})), 127.0, 13.0);
  EXPECT_NEAR(rate(build_engine(4)), 127.0, 13.0);
}

}  // namespace
}  // namespace calmhand::engine
