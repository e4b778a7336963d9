#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "calmhand/engine-host-core/engine.hpp"
#include "calmhand/engine-host-core/tremor_engine.hpp"
#include "test_support.hpp"

namespace calmhand::engine {
namespace {

using engine_test::same_bits;
using engine_test::SplitMix;

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kPi = std::numbers::pi;

struct Sample {
  double x, y, dt;
  std::uint16_t flags;
};

// A hand hovering with tremor, drifting, and clicking now and then.
std::vector<Sample> hand_stream(std::uint64_t seed, int count) {
  SplitMix rng(seed);
  std::vector<Sample> out;
  double t = 0.0;
  for (int i = 0; i < count; ++i) {
    const double dt = rng.uniform(0.004, 0.012);
    t += dt;
    const double x = 600.0 + 80.0 * std::sin(0.7 * t) + 3.0 * std::sin(2.0 * kPi * 7.5 * t) + rng.uniform(-0.5, 0.5);
    const double y = 400.0 + 50.0 * std::cos(0.5 * t) + 2.0 * std::cos(2.0 * kPi * 9.0 * t);
    const std::uint16_t flags = (i / 40) % 4 == 3 ? kFlagButtonDown : 0;
    out.push_back({std::round(x), std::round(y), dt, flags});
  }
  return out;
}

class EveryPreset : public testing::TestWithParam<std::uint8_t> {};
INSTANTIATE_TEST_SUITE_P(Engine, EveryPreset, testing::Range(std::uint8_t{0}, std::uint8_t{kPresetCount}),
                         [](const auto& param_info) { return std::string(preset_name(param_info.param)); });

TEST(EngineStep, NoEngineAndNoOpsOnAbsentEngines) {
  EXPECT_EQ(engine_step(nullptr, 12.5, -3.0, 0.008, kFlagButtonDown), (Point{12.5, -3.0}));
  reset_engine(nullptr);
  reset_engine_at(nullptr, 1.0, 2.0);
  drop_engine(EnginePtr{});
  drop_engine(build_engine(4));
}

TEST_P(EveryPreset, RejectedSamplesComeBackUnchangedAndLeaveNoTrace) {
  struct Bad {
    const char* what;
    double x, y, dt;
  };
  const Bad bad[] = {
      {"dt 0", 700.0, 400.0, 0.0},
      {"negative dt", 700.0, 400.0, -0.008},
      {"dt just above 0.1", 700.0, 400.0, 0.1000001},
      {"NaN dt", 700.0, 400.0, kNan},
      {"infinite dt", 700.0, 400.0, kInf},
      {"NaN x", kNan, 400.0, 0.008},
      {"infinite y", 700.0, kInf, 0.008},
      {"negative infinite x", -kInf, 400.0, 0.008},
  };
  const auto stream = hand_stream(5, 600);
  for (const auto& b : bad) {
    for (std::uint16_t flags : {std::uint16_t{0}, kFlagButtonDown}) {
      const EnginePtr seen = build_engine(GetParam());
      const EnginePtr twin = build_engine(GetParam());
      for (std::size_t i = 0; i < stream.size(); ++i) {
        const auto& s = stream[i];
        if (i == 300) {
          const Point out = engine_step(seen.get(), b.x, b.y, b.dt, flags);
          ASSERT_TRUE(same_bits(out.x, b.x) && same_bits(out.y, b.y)) << b.what;
        }
        const Point a = engine_step(seen.get(), s.x, s.y, s.dt, s.flags);
        const Point c = engine_step(twin.get(), s.x, s.y, s.dt, s.flags);
        ASSERT_TRUE(same_bits(a.x, c.x) && same_bits(a.y, c.y)) << b.what << " at " << i;
      }
    }
  }
  // The largest accepted interval is 0.1 s.
  const EnginePtr e = build_engine(GetParam());
  engine_step(e.get(), 10.0, 10.0, 0.1, 0);
  EXPECT_TRUE(e->previous_output.has_value());
}

TEST_P(EveryPreset, FirstStepReturnsTheInputAndUpdatesNoOutputSpeed) {
  const EnginePtr e = build_engine(GetParam());
  const Point out = engine_step(e.get(), 1234.5, 678.25, 0.008, 0);
  EXPECT_EQ(out, (Point{1234.5, 678.25}));
  EXPECT_EQ(e->output_speed, 0.0);
  // Then the speed of the output (not of the raw input) is smoothed with a
  // 30 ms time constant on the measured interval.
  Point previous = out;
  double expected = 0.0;
  const double steps[][3] = {{1240.0, 678.25, 0.008}, {1251.0, 670.0, 0.005}, {1262.0, 660.0, 0.011}};
  for (const auto& s : steps) {
    const Point now = engine_step(e.get(), s[0], s[1], s[2], 0);
    const double speed_raw = std::sqrt((now.x - previous.x) * (now.x - previous.x) +
                                       (now.y - previous.y) * (now.y - previous.y)) / s[2];
    expected += s[2] / (s[2] + 0.03) * (speed_raw - expected);
    EXPECT_DOUBLE_EQ(e->output_speed, expected);
    previous = now;
  }
  EXPECT_GT(e->output_speed, 0.0);
}

TEST_P(EveryPreset, AnOverflowingSampleShowsAsANonFiniteOutputUntilReset) {
  // Finite but huge coordinates pass the guard and overflow inside the
  // stages. The host recognises a faulty engine only by a non-finite output,
  // so no stage may hide the NaN behind a clamp or a min/max.
  const auto stream = hand_stream(13, 400);
  const EnginePtr e = build_engine(GetParam());
  for (std::size_t i = 0; i < 300; ++i) engine_step(e.get(), stream[i].x, stream[i].y, stream[i].dt, 0);
  engine_step(e.get(), 1.7e308, 300.0, 0.008, 0);
  engine_step(e.get(), -1.7e308, 300.0, 0.008, 0);
  for (std::size_t i = 300; i < 310; ++i) {
    const Point out = engine_step(e.get(), stream[i].x, stream[i].y, stream[i].dt, 0);
    ASSERT_FALSE(std::isfinite(out.x) && std::isfinite(out.y)) << i;
  }
  // The fault answer, reset, leaves nothing of the overflow behind.
  reset_engine(e.get());
  for (std::size_t i = 310; i < stream.size(); ++i) {
    const Point out = engine_step(e.get(), stream[i].x, stream[i].y, stream[i].dt, stream[i].flags);
    ASSERT_TRUE(std::isfinite(out.x) && std::isfinite(out.y)) << i;
  }
}

TEST_P(EveryPreset, PrecisionBitOnlyFadesTheMotionLead) {
  const auto stream = hand_stream(9, 800);
  const EnginePtr plain = build_engine(GetParam());
  const EnginePtr precise = build_engine(GetParam());
  bool any_difference = false;
  for (const auto& s : stream) {
    const Point a = engine_step(plain.get(), s.x, s.y, s.dt, s.flags);
    const Point b = engine_step(precise.get(), s.x, s.y, s.dt, s.flags | kFlagPrecision | 0x00F0);
    any_difference = any_difference || !(a == b);
    EXPECT_TRUE(precise->precision);
  }
  EXPECT_EQ(any_difference, precise->config.lead_enabled);
}

TEST_P(EveryPreset, ResetReturnsToTheAsBuiltBehaviour) {
  // At one steady interval the retained rate estimate of the median stages
  // equals what a new engine learns on its first sample, so a reset engine
  // and a new one must agree bit for bit.
  const auto stream = hand_stream(21, 500);
  const EnginePtr used = build_engine(GetParam());
  for (const auto& s : stream) engine_step(used.get(), s.x, s.y, 0.008, s.flags);
  engine_step(used.get(), 0.0, 0.0, 0.008, kFlagButtonDown);
  reset_engine(used.get());
  const EnginePtr fresh = build_engine(GetParam());
  for (const auto& s : stream) {
    const Point a = engine_step(used.get(), s.x + 50.0, s.y, 0.008, s.flags);
    const Point b = engine_step(fresh.get(), s.x + 50.0, s.y, 0.008, s.flags);
    ASSERT_EQ(a, b);
  }
}

TEST_P(EveryPreset, LongMixedSoakStaysFiniteAndWithinReach) {
  SplitMix rng(GetParam() + 100u);
  const EnginePtr e = build_engine(GetParam());
  double x = 500.0, y = 500.0, t = 0.0;
  double lo_x = x, hi_x = x, lo_y = y, hi_y = y;
  for (int i = 0; i < 60000; ++i) {
    const double pick = rng.unit();
    double dt = pick < 0.02 ? 0.0001 : (pick < 0.04 ? 0.1 : rng.uniform(0.0009, 0.0125));
    t += dt;
    if (rng.below(2000) == 0) {  // a flick across the screen
      x += rng.uniform(-1500, 1500);
      y += rng.uniform(-900, 900);
    }
    x += rng.uniform(-2, 2) + 4.0 * std::sin(2.0 * kPi * 6.0 * t) * dt * 40.0;
    y += rng.uniform(-2, 2);
    const std::uint16_t flags = (i / 300) % 5 == 0 ? kFlagButtonDown : 0;
    const Point out = engine_step(e.get(), std::round(x), std::round(y), dt, flags);
    ASSERT_TRUE(std::isfinite(out.x) && std::isfinite(out.y)) << i;
    // Every stage blends or selects among inputs; only the canceller (15 px)
    // and the lead (24 px) may step outside what the hand has covered.
    lo_x = std::min(lo_x, std::round(x)), hi_x = std::max(hi_x, std::round(x));
    lo_y = std::min(lo_y, std::round(y)), hi_y = std::max(hi_y, std::round(y));
    ASSERT_TRUE(out.x >= lo_x - 40.0 && out.x <= hi_x + 40.0 && out.y >= lo_y - 40.0 && out.y <= hi_y + 40.0) << i;
  }
}

}  // namespace
}  // namespace calmhand::engine
