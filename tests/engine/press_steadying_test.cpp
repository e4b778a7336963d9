#include <gtest/gtest.h>

#include <cmath>

#include "calmhand/engine-host-core/engine.hpp"
#include "calmhand/engine-host-core/tremor_engine.hpp"
#include "test_support.hpp"

namespace calmhand::engine {
namespace {

using engine_test::same_bits;

// Dyadic, so that the freeze's elapsed time adds up without rounding.
constexpr double kDt = 1.0 / 1024.0;

bool same(Point a, Point b) { return same_bits(a.x, b.x) && same_bits(a.y, b.y); }

// Steps a pressed engine beside a twin that holds precision instead of the
// button: the twin's output is the unsteadied `out` of the pressed one (the
// motion lead fades in both, nothing else differs).
struct PressRig {
  explicit PressRig(EnginePtr a, EnginePtr b) : pressed(std::move(a)), twin(std::move(b)) {}
  EnginePtr pressed;
  EnginePtr twin;
  Point out;  // the twin's output of the last step
  Point step(double x, double y, bool down) {
    out = engine_step(twin.get(), x, y, kDt, down ? kFlagPrecision : 0);
    return engine_step(pressed.get(), x, y, kDt, down ? kFlagButtonDown : 0);
  }
};

struct PressCase {
  std::uint8_t preset;
  int frozen_steps;  // floor(freeze ms / (1000 / 1024))
  double pin_radius_px;
};
void PrintTo(const PressCase& c, std::ostream* os) { *os << "preset " << int(c.preset); }


class PressSteadying : public testing::TestWithParam<PressCase> {};

INSTANTIATE_TEST_SUITE_P(Presets, PressSteadying,
                         testing::Values(PressCase{0, 81, 12.0}, PressCase{1, 81, 12.0}, PressCase{2, 81, 12.0},
                                         PressCase{3, 81, 12.0}, PressCase{4, 81, 12.0}, PressCase{5, 51, 6.0},
                                         PressCase{6, 87, 12.0}),
                         [](const auto& param_info) { return std::string(preset_name(param_info.param.preset)); });

TEST_P(PressSteadying, FreezeThenPinThenFollowUntilRelease) {
  const auto c = GetParam();
  PressRig rig(build_engine(c.preset), build_engine(c.preset));
  // Hover with a little tremor, slowly enough to freeze on the press.
  double x = 300.0;
  for (int i = 0; i < 1024; ++i) rig.step(x + std::round(std::sin(i * 0.05)), 200.0, false);
  ASSERT_LE(rig.pressed->output_speed, 600.0);

  // Press, and drift right by 0.05 px per sample while holding.
  const Point press = rig.step(x, 200.0, true);
  EXPECT_TRUE(same(press, rig.out));
  EXPECT_TRUE(rig.pressed->freeze.active);
  int frozen = 1;
  bool released = false;
  int released_at = -1;
  for (int i = 1; i < 2000; ++i) {
    x += 0.05;
    const Point got = rig.step(x, 200.0, true);
    if (rig.pressed->freeze.active) {
      ASSERT_TRUE(same(got, press)) << i;
      ++frozen;
      continue;
    }
    const double dx = rig.out.x - press.x, dy = rig.out.y - press.y;
    if (!released && std::sqrt(dx * dx + dy * dy) <= c.pin_radius_px) {
      ASSERT_TRUE(same(got, press)) << i;  // pinned to the press point
      ASSERT_EQ(rig.pressed->pin_state, PinState::Pinned);
    } else {
      if (!released) released_at = i;
      released = true;
      ASSERT_TRUE(same(got, rig.out)) << i;  // the drag follows
      ASSERT_EQ(rig.pressed->pin_state, PinState::Released);
    }
  }
  EXPECT_EQ(frozen, c.frozen_steps);
  EXPECT_TRUE(released);
  EXPECT_GT(released_at, c.frozen_steps);

  // Back within the radius of the old press point while still held: no new pin.
  const Point back = rig.step(press.x, press.y, true);
  EXPECT_TRUE(same(back, rig.out));

  // Release: output is the filter's again; the next press pins afresh.
  const Point up = rig.step(x, 200.0, false);
  EXPECT_TRUE(same(up, rig.out));
  EXPECT_EQ(rig.pressed->pin_state, PinState::Idle);
  EXPECT_FALSE(rig.pressed->freeze.active);
  const Point again = rig.step(x, 200.0, true);
  EXPECT_TRUE(same(again, rig.out));
  EXPECT_EQ(rig.pressed->pin_state, PinState::Pinned);
}

TEST_P(PressSteadying, AFastPressPinsWithoutFreezing) {
  const auto c = GetParam();
  PressRig rig(build_engine(c.preset), build_engine(c.preset));
  double x = 100.0;
  for (int i = 0; i < 1024; ++i) rig.step(x += 2.0, 300.0, false);  // 2048 px/s
  ASSERT_GT(rig.pressed->output_speed, 600.0);
  const Point press = rig.step(x += 2.0, 300.0, true);
  EXPECT_TRUE(same(press, rig.out));
  EXPECT_FALSE(rig.pressed->freeze.active);
  EXPECT_EQ(rig.pressed->pin_state, PinState::Pinned);
  // Stop dead: the next steps stay on the press point while within the radius.
  const Point held = rig.step(x, 300.0, true);
  const double dx = rig.out.x - press.x, dy = rig.out.y - press.y;
  if (std::sqrt(dx * dx + dy * dy) <= c.pin_radius_px) {
    EXPECT_TRUE(same(held, press));
  }
}

TEST_P(PressSteadying, AFreezeNeedsAnOutputSpeedOfAtMostSixHundred) {
  const auto c = GetParam();
  struct Speed {
    double px_per_s;
    bool freezes;
  };
  for (const Speed s : {Speed{590.0, true}, Speed{610.0, false}}) {
    const EnginePtr e = build_engine(c.preset);
    double x = 100.0;
    const double step = s.px_per_s * kDt;
    // A smooth glide under precision hold, so that heavy's motion lead adds
    // no offset whose removal at the press would count as output speed.
    for (int i = 0; i < 1024; ++i) engine_step(e.get(), x += step, 300.0, kDt, kFlagPrecision);
    ASSERT_NEAR(e->output_speed, s.px_per_s, 5.0);
    engine_step(e.get(), x += step, 300.0, kDt, kFlagButtonDown);
    EXPECT_EQ(e->freeze.active, s.freezes) << s.px_per_s;
    EXPECT_EQ(e->pin_state, PinState::Pinned) << s.px_per_s;
  }
}

TEST(PressSteadying, FreezeLastsItsTimeInclusiveAndAtMostOneHundredMilliseconds) {
  struct Case {
    double freeze_ms;
    int frozen_steps;
  };
  // 62.5 ms is 64 samples exactly: the last of them is still frozen.
  for (const Case c : {Case{250.0, 102}, Case{100.0, 102}, Case{62.5, 64}}) {
    EngineConfig config = preset_config(3);
    config.press_freeze_ms = c.freeze_ms;
    EnginePtr e(new TremorEngine(config, {}));
    for (int i = 0; i < 512; ++i) engine_step(e.get(), 50.0, 50.0, kDt, 0);
    engine_step(e.get(), 50.0, 50.0, kDt, kFlagButtonDown);
    int frozen = 1;
    while (e->freeze.active && frozen < 1000) {
      engine_step(e.get(), 50.0, 50.0, kDt, kFlagButtonDown);
      frozen += e->freeze.active ? 1 : 0;
    }
    EXPECT_EQ(frozen, c.frozen_steps) << c.freeze_ms;
  }
}

TEST(PressSteadying, ResetAtStoresAPinPositionThatThePressReplaces) {
  const EnginePtr e = build_engine(3);
  for (int i = 0; i < 100; ++i) engine_step(e.get(), 10.0 + i, 10.0, kDt, 0);
  // A button still down across the reset: the reset engine has no button
  // held, so the next held sample is a fresh press.
  for (int i = 0; i < 300; ++i) engine_step(e.get(), 110.0 + i, 10.0, kDt, kFlagButtonDown);
  ASSERT_EQ(e->pin_state, PinState::Released);
  reset_engine_at(e.get(), 777.0, 888.0);
  EXPECT_EQ(e->pin_position, (stabilizer::Vec2{777.0, 888.0}));
  EXPECT_FALSE(e->previous_output.has_value());
  EXPECT_FALSE(e->button_held);
  EXPECT_EQ(e->pin_state, PinState::Idle);
  const Point first = engine_step(e.get(), 20.0, 30.0, kDt, kFlagButtonDown);
  EXPECT_EQ(first, (Point{20.0, 30.0}));
  EXPECT_EQ(e->pin_position, (stabilizer::Vec2{20.0, 30.0}));
  EXPECT_EQ(e->pin_state, PinState::Pinned);
  EXPECT_TRUE(e->freeze.active);
  EXPECT_EQ(engine_step(e.get(), 21.0, 30.0, kDt, kFlagButtonDown), first);  // frozen on the new press
}

}  // namespace
}  // namespace calmhand::engine
