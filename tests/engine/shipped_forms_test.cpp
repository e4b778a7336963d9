// The engines build_engine ships, pinned where a slip would go unnoticed by
// the other suites: the rate estimate and the window it gives at every rate,
// the cross-fade when the bypass ends early, a released pin, the press
// boundaries, and the three forms that rough event timing called for (the
// lead kept while held, the velocity interval floor of both median stages).

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <variant>
#include <vector>

#include "calmhand/engine-host-core/engine.hpp"
#include "calmhand/engine-host-core/engine_variants.hpp"
#include "calmhand/engine-host-core/tremor_engine.hpp"
#include "calmhand/stabilizer-core/rate_average.hpp"
#include "calmhand/stabilizer-core/steady_median.hpp"
#include "test_support.hpp"

namespace calmhand::engine {
namespace {

using engine_test::same_bits;
using stabilizer::SpectralMedian;
using stabilizer::SteadyMedian;

constexpr double kPi = std::numbers::pi;

bool same(Point a, Point b) { return same_bits(a.x, b.x) && same_bits(a.y, b.y); }

const SteadyMedian& steady(const EnginePtr& e) { return std::get<SteadyMedian>(e->stabilizer); }

// The averaged interval, primed with the first one, factor 0.05; and the
// written average of rates beside it.
TEST(ShippedForms, RateAverageOfIntervalsAndOfRates) {
  struct Case {
    std::vector<double> intervals;
    bool from_mean_interval;
    double averaged_hz;
  };
  const Case cases[] = {
      {{0.008}, true, 125.0},
      {{0.008, 0.0001}, true, 1.0 / (0.008 + 0.05 * (0.0001 - 0.008))},
      {{0.004, 0.008}, true, 1.0 / (0.004 + 0.05 * (0.008 - 0.004))},
      {{0.008, 0.0001}, false, 125.0 + 0.05 * (10000.0 - 125.0)},
  };
  for (const Case& c : cases) {
    stabilizer::RateAverage rate(c.from_mean_interval);
    double got = 0.0;
    for (double dt : c.intervals) got = rate.feed(dt);
    EXPECT_DOUBLE_EQ(got, c.averaged_hz) << c.intervals.size() << " intervals, mean " << c.from_mean_interval;
    EXPECT_TRUE(rate.primed());
  }
}

// The window of each steady preset in samples once the ring is full: the
// window divided by the interval, rounded, at 80, 125 and 1000 Hz (a rate
// estimate capped below 1000 Hz, or the window multiplied by the interval,
// shows here). The hand moves with tremor, so no bypass intervenes.
TEST(ShippedForms, SteadyWindowCountsAtEveryRate) {
  struct Case {
    std::uint8_t preset;
    double dt;
    std::size_t samples;
  };
  const Case cases[] = {
      {3, 0.0125, 14}, {5, 0.0125, 8},  {6, 0.0125, 19},  {3, 0.008, 23},  {5, 0.008, 13},
      {6, 0.008, 30},  {3, 0.001, 180}, {5, 0.001, 100}, {6, 0.001, 240},
  };
  for (const Case& c : cases) {
    const EnginePtr e = build_engine(c.preset);
    const int steps = static_cast<int>(2.0 / c.dt);
    for (int i = 0; i < steps; ++i) {
      const double t = i * c.dt;
      engine_step(e.get(), 400.0 + 60.0 * t + 3.0 * std::sin(2.0 * kPi * 7.0 * t),
                  300.0 + 2.0 * std::cos(2.0 * kPi * 7.0 * t), c.dt, 0);
    }
    EXPECT_DOUBLE_EQ(steady(e).rate_in_use(), 1.0 / c.dt) << preset_name(c.preset) << " at " << 1.0 / c.dt;
    EXPECT_EQ(steady(e).median().last_count(), c.samples) << preset_name(c.preset) << " at " << 1.0 / c.dt;
  }
}

// The cross-fade is timed on the interval of the rate in use: at 125 Hz in
// use it lasts 0.05 s = 6 steps of 8 ms even while the measured intervals
// are 8.5 ms (within the rate's 10 % hysteresis).
TEST(ShippedForms, CrossFadeCountsTheIntervalInUse) {
  const EnginePtr e = build_engine(3);
  double x = 500.0;
  for (int i = 0; i < 250; ++i) {  // tremor opens the gates
    const double t = i * 0.008;
    engine_step(e.get(), x + 5.0 * std::sin(2.0 * kPi * 8.0 * t), 300.0 + 4.0 * std::cos(2.0 * kPi * 8.0 * t),
                0.008, 0);
  }
  int fading = 0;
  for (int i = 0; i < 400 && fading == 0; ++i) {  // tiny tremor-free steps until the bypass
    x += 0.4;
    engine_step(e.get(), x, 300.0, 0.0085, 0);
    while (steady(e).fade_time_left() > 0.0) {
      ++fading;
      x += 0.4;
      engine_step(e.get(), x, 300.0, 0.0085, 0);
    }
  }
  EXPECT_EQ(steady(e).rate_in_use(), 125.0);
  EXPECT_EQ(fading, 6);
}

// A bypass that ends before its fade does (the hand moves on with a larger
// step): the output keeps the remaining share of the offset instead of
// dropping onto the restarted smoothing in one event.
TEST(ShippedForms, LeavingTheBypassMidFadeKeepsTheRemainingOffset) {
  const EnginePtr e = build_engine(3);
  const double h = 1.0 / 1024.0;
  double x = 500.0;
  Point previous_out{};
  for (int i = 0; i < 1024; ++i) {
    const double t = i * h;
    previous_out = engine_step(e.get(), x + 5.0 * std::sin(2.0 * kPi * 8.0 * t),
                               300.0 + 4.0 * std::cos(2.0 * kPi * 8.0 * t), h, 0);
  }
  double previous_x = x;
  int fade_steps = 0;
  bool left_mid_fade = false;
  for (int i = 0; i < 2000 && !left_mid_fade; ++i) {
    const bool fading = steady(e).fade_time_left() > 0.0;
    if (fading) ++fade_steps;
    x += fading && fade_steps == 10 ? 3.0 : 0.4;  // ten steps into the fade: out of the bypass
    const Point out = engine_step(e.get(), x, 300.0, h, 0);
    if (fading && fade_steps == 10) {
      left_mid_fade = true;
      const auto offset = steady(e).fade_offset();
      ASSERT_GT(std::hypot(offset.x, offset.y), 5.0);
      EXPECT_NEAR(out.x - x, offset.x, 1.0);
      EXPECT_NEAR(out.y - 300.0, offset.y, 1.0);
      EXPECT_LE(std::hypot(out.x - previous_out.x, out.y - previous_out.y) - (x - previous_x), 2.0);
    }
    previous_out = out;
    previous_x = x;
  }
  EXPECT_TRUE(left_mid_fade);
}

// Every preset: a press, a drag out of the pin radius, and back to the press
// point, held there until the output has long been inside the radius again:
// the pin stays released and the output is the unpinned one throughout. The
// twin holds precision instead of the button: the same output without press
// steadying.
TEST(ShippedForms, AReleasedPinStaysReleasedWhenTheOutputReturns) {
  const double h = 1.0 / 1024.0;
  for (std::uint8_t preset = 0; preset < kPresetCount; ++preset) {
    SCOPED_TRACE(std::string(preset_name(preset)));
    const EnginePtr pressed = build_engine(preset);
    const EnginePtr twin = build_engine(preset);
    const double radius = pressed->config.pin_radius_px;
    double x = 400.0;
    const auto both = [&](bool down) {
      const Point out = engine_step(twin.get(), x, 300.0, h, down ? kFlagPrecision : 0);
      return std::pair{engine_step(pressed.get(), x, 300.0, h, down ? kFlagButtonDown : 0), out};
    };
    for (int i = 0; i < 300; ++i) both(false);
    for (int i = 0; i < 150; ++i) both(true);  // freeze and pin
    ASSERT_EQ(pressed->pin_state, PinState::Pinned);
    bool inside_again = false;
    for (int i = 0; i < 3000; ++i) {
      if (i < 600) {
        x += 0.1 * radius;  // out to 60 radii
      } else if (i < 1200) {
        x -= 0.1 * radius;  // back to the press point, then held there
      }
      const auto [got, out] = both(true);
      if (pressed->pin_state == PinState::Pinned) continue;
      ASSERT_TRUE(same(got, out)) << i;
      if (i > 1200 && std::hypot(out.x - pressed->pin_position.x, out.y - pressed->pin_position.y) < radius) {
        inside_again = true;
      }
    }
    EXPECT_EQ(pressed->pin_state, PinState::Released);
    EXPECT_TRUE(inside_again);
  }
}

// The press boundaries, on a steady preset whose output is the raw position
// exactly (a resting hand, gates shut): a distance of exactly the pin radius
// keeps the pin, a hair more releases it; an output speed of exactly
// 600 px/s freezes, a hair more does not. At dt = 0.03 s the speed update
// halves the speed exactly.
TEST(ShippedForms, PinRadiusAndFreezeSpeedAreInclusive) {
  struct Case {
    std::uint8_t preset;
    double beyond;  // added to the radius
    bool pinned;
  };
  const Case radius_cases[] = {{3, 0.0, true}, {3, 1e-6, false}, {5, 0.0, true}, {5, 1e-6, false}, {6, 0.0, true}};
  for (const Case& c : radius_cases) {
    const EnginePtr e = build_engine(c.preset);
    const double radius = e->config.pin_radius_px;
    ASSERT_EQ(engine_step(e.get(), 100.0, 100.0, 0.03, 0), (Point{100.0, 100.0}));
    for (int i = 0; i < 5; ++i) engine_step(e.get(), 100.0, 100.0, 0.03, kFlagButtonDown);  // past the freeze
    const Point got = engine_step(e.get(), 100.0 + radius + c.beyond, 100.0, 0.03, kFlagButtonDown);
    EXPECT_EQ(e->pin_state, c.pinned ? PinState::Pinned : PinState::Released) << int(c.preset) << " " << c.beyond;
    EXPECT_EQ(got, c.pinned ? (Point{100.0, 100.0}) : (Point{100.0 + radius + c.beyond, 100.0}));
  }
  for (const bool at_limit : {true, false}) {
    const EnginePtr e = build_engine(3);
    engine_step(e.get(), 100.0, 100.0, 0.03, 0);
    const double before = at_limit ? 1200.0 : std::nextafter(1200.0, 2000.0);
    e->output_speed = before;
    engine_step(e.get(), 100.0, 100.0, 0.03, kFlagButtonDown);
    EXPECT_EQ(e->output_speed, before / 2.0);
    EXPECT_EQ(e->freeze.active, at_limit) << e->output_speed;
    EXPECT_EQ(e->pin_state, PinState::Pinned);
  }
}

// heavy: a press while the lead is out in front does not move the cursor
// (the original form drops the whole offset at the press), and the offset's
// decay during the hold alone never pulls the cursor off the pin.
TEST(ShippedForms, HeavyPressKeepsTheShownPosition) {
  struct Form {
    const char* name;
    EnginePtr engine;
    bool moves;
  };
  Form forms[] = {{"shipped", build_engine(1), false},
                  {"original lead", build_engine_with_variants(1, kDefaultMedianVariants, {}), true}};
  for (Form& f : forms) {
    SCOPED_TRACE(f.name);
    double x = 200.0;
    Point shown{};
    for (int i = 0; i < 125; ++i) {  // 1 s at 300 px/s, 125 Hz
      x += 2.4;
      shown = engine_step(f.engine.get(), x, 300.0, 0.008, 0);
    }
    ASSERT_GT(shown.x - x, 10.0);  // the lead runs ahead of the hand
    x += 2.4;
    const Point press = engine_step(f.engine.get(), x, 300.0, 0.008, kFlagButtonDown);
    const double step = std::hypot(press.x - shown.x, press.y - shown.y);
    if (f.moves) {
      EXPECT_GT(step, 10.0);
    } else {
      EXPECT_LE(step, 2.4 + 0.5);
    }
    for (int i = 0; i < 60; ++i) {  // the hand stops on the target and holds
      const Point held = engine_step(f.engine.get(), x, 300.0, 0.008, kFlagButtonDown);
      if (!f.moves) {
        ASSERT_EQ(held, press) << i;
      }
    }
    EXPECT_EQ(f.engine->pin_state, PinState::Pinned);
  }
}

// Tremor-free reaches of 600 px in 0.6 s (minimum jerk), each after a 0.4 s
// rest, with moves delivered as a busy desktop does: intervals of 4 to 14 ms,
// 6 % of 42 to 100 ms, and 4 % of moves delivered together with the one
// before (the host says 0.1 ms; they were sensed 8 ms apart). Before the
// velocity interval floor the median presets stepped back against the hand
// (the spectral median by 87 px). The floor alone left spectral_steady and
// steady_strong stepping back by up to 15 and 8 px (a window growing by many
// samples in one event, a gate opening on a lagging low-pass); the shipped
// forms step back by no more than 3 px.
TEST(ShippedForms, RoughlyTimedReachesHardlyStepBack) {
  const auto largest_back_step = [](const EnginePtr& e) {
    engine_test::SplitMix rng(19);
    double sensed = 0.0;
    double back = 0.0;
    Point previous = engine_step(e.get(), 100.0, 300.0, 0.008, 0);
    for (int i = 0; i < 3000; ++i) {
      const double draw = rng.unit();
      const double dt = draw < 0.04 ? 0.0001 : draw < 0.10 ? rng.uniform(0.042, 0.1) : rng.uniform(0.004, 0.014);
      sensed += dt < 0.001 ? 0.008 : dt;
      const double u = std::clamp((std::fmod(sensed, 1.0) - 0.4) / 0.6, 0.0, 1.0);
      const double x = 100.0 + 600.0 * (std::floor(sensed) + u * u * u * (10.0 - 15.0 * u + 6.0 * u * u));
      const Point out = engine_step(e.get(), std::floor(x), 300.0, dt, 0);
      back = std::max(back, previous.x - out.x);
      previous = out;
    }
    return back;
  };
  struct Case {
    std::uint8_t preset;
    double shipped_at_most;
    double before_at_least;
  };
  const Case cases[] = {{3, 3.0, 8.0}, {4, 3.0, 50.0}, {5, 3.0, 0.0}, {6, 3.0, 15.0}};
  MedianVariants before = kDefaultMedianVariants;
  before.velocity_interval_floor = false;
  before.window_grows_by_newest = false;
  before.low_pass_follows_still_fade = false;
  before.gate_rise_keeps_offset = false;
  for (const Case& c : cases) {
    EXPECT_LE(largest_back_step(build_engine(c.preset)), c.shipped_at_most) << preset_name(c.preset);
    EXPECT_GE(largest_back_step(build_engine_with_variants(c.preset, before)), c.before_at_least)
        << preset_name(c.preset);
  }
}

// A long reach of 600 px (1.2 s, minimum jerk) by a hand with a
// 3 px tremor, 50 moves a second: the reach shuts the gate, the rest on the
// target opens it again. Before the low-pass restarted under a shut gate,
// the opening gate pulled the output away from the resting hand towards
// where the hand had been during the reach; now the output only closes in
// on it, and a click 0.3 s after arrival lands on a 10 px target.
TEST(ShippedForms, OpeningGateDoesNotPullAwayFromARestingHand) {
  struct Result {
    double away;  // largest growth of |output - hand| on a hand step of at most 1 px
    double off_at_click;
  };
  const auto run = [](const EnginePtr& e) {
    Result r{0.0, 0.0};
    Point previous_out{}, previous_raw{};
    for (int i = 0; i < 150; ++i) {
      const double t = i * 0.02;
      const double u = std::clamp((t - 0.5) / 1.2, 0.0, 1.0);
      const double reach = 600.0 * u * u * u * (10.0 - 15.0 * u + 6.0 * u * u);
      const double tremor = 3.0 * std::sin(2.0 * kPi * 7.0 * t);
      const Point raw{300.0 + reach + tremor, 300.0 + 0.6 * tremor};
      const Point out = engine_step(e.get(), raw.x, raw.y, 0.02, 0);
      if (i > 0 && std::hypot(raw.x - previous_raw.x, raw.y - previous_raw.y) <= 1.0) {
        r.away = std::max(r.away, std::hypot(out.x - raw.x, out.y - raw.y) -
                                      std::hypot(previous_out.x - previous_raw.x, previous_out.y - previous_raw.y));
      }
      if (i == 100) r.off_at_click = std::hypot(out.x - 900.0, out.y - 300.0);  // 0.3 s after arrival
      previous_out = out;
      previous_raw = raw;
    }
    return r;
  };
  MedianVariants before = kDefaultMedianVariants;
  before.low_pass_follows_shut_gate = false;
  before.gate_rise_keeps_offset = false;  // it also keeps the opening gate from pulling the output away
  for (const std::uint8_t preset : std::initializer_list<std::uint8_t>{3, 5, 6}) {
    const Result shipped = run(build_engine(preset));
    EXPECT_LE(shipped.away, 2.0) << preset_name(preset);
    EXPECT_LE(shipped.off_at_click, 10.0) << preset_name(preset);
  }
  const Result old = run(build_engine_with_variants(6, before));
  EXPECT_GT(old.away, 4.0);
  EXPECT_GT(old.off_at_click, 30.0);
}


// Fast reaches as people make them with a mouse delivering about 60 moves a
// second: 100 to 1000 px in 0.15 to 0.6 s (minimum jerk, peak speeds of 1000
// to 5000 px/s), each stopping for 0.1 to 0.4 s, by a hand with a 2 px
// tremor; the moves arrive as a busy desktop delivers them (pairs delivered
// together, which the host counts as 0.1 ms; gaps of 42 to 100 ms; runs of
// 3 and 11 ms) or evenly. Against: the largest output step against the
// direction the hand moved over its last three events, where that was at
// least 20 px. Catch-up: the largest output step beyond the hand's own.
struct FastReachFigures {
  double against = 0.0;
  double catch_up = 0.0;
};

FastReachFigures replay_fast_reaches(const EnginePtr& e, bool rough, std::uint64_t seed, double period = 1.0 / 60.0) {
  engine_test::SplitMix rng(seed);
  struct Leg {
    double start, length, distance, angle;
  };
  std::vector<Leg> legs;
  double t = 0.5;
  for (int k = 0; k < 12; ++k) {
    const double distance = rng.uniform(100.0, 1000.0);
    const double length = std::clamp((0.081 * std::log2(1.0 + distance / 20.0) - 0.01) * rng.uniform(0.7, 1.35), 0.15, 0.6);
    legs.push_back({t, length, distance, rng.uniform(0.0, 2.0 * kPi)});
    t += length + rng.uniform(0.1, 0.4);
  }
  const double end = t;
  const auto hand = [&legs](double at) {
    Point p{960.0, 540.0};
    for (const Leg& l : legs) {
      const double u = std::clamp((at - l.start) / l.length, 0.0, 1.0);
      const double share = u * u * u * (10.0 - 15.0 * u + 6.0 * u * u);
      // Each leg heads back towards the middle half of the time so the path stays bounded.
      p.x += share * l.distance * std::cos(l.angle) * 0.5;
      p.y += share * l.distance * std::sin(l.angle) * 0.5;
    }
    return Point{std::floor(p.x + 2.0 * std::sin(2.0 * kPi * 8.0 * at) + 0.5),
                 std::floor(p.y + 1.2 * std::cos(2.0 * kPi * 8.0 * at) + 0.5)};
  };
  FastReachFigures f;
  Point previous_raw{}, previous_out{};
  std::vector<Point> raws;
  int alternating = 0;
  double sensed = 0.0;
  for (int i = 0; sensed < end; ++i) {
    double dt = period;
    double advance = dt;
    if (rough) {
      const double draw = rng.unit();
      if (alternating > 0) {
        dt = advance = alternating-- % 2 == 0 ? 0.003 : 0.011;
      } else if (draw < 0.03) {
        dt = 0.0001;  // sensed a period later, delivered with the move before
      } else if (draw < 0.10) {
        dt = advance = rng.uniform(0.042, 0.1);
      } else if (draw < 0.12) {
        alternating = static_cast<int>(8 + rng.below(17));
      } else {
        dt = advance = dt * rng.uniform(0.7, 1.4);
      }
    }
    sensed += advance;
    const Point raw = hand(sensed);
    const Point out = engine_step(e.get(), raw.x, raw.y, i == 0 ? 0.008 : dt, 0);
    raws.push_back(raw);
    if (i > 0) {
      f.catch_up = std::max(f.catch_up, std::hypot(out.x - previous_out.x, out.y - previous_out.y) -
                                            std::hypot(raw.x - previous_raw.x, raw.y - previous_raw.y));
    }
    if (raws.size() > 3) {
      const Point& back = raws[raws.size() - 4];
      const double rx = raw.x - back.x;
      const double ry = raw.y - back.y;
      const double run = std::hypot(rx, ry);
      if (run >= 20.0) {
        f.against = std::max(f.against, -((out.x - previous_out.x) * rx + (out.y - previous_out.y) * ry) / run);
      }
    }
    previous_raw = raw;
    previous_out = out;
  }
  return f;
}

FastReachFigures worst_over_seeds(std::uint8_t preset, MedianVariants variants, bool rough, double period) {
  FastReachFigures worst;
  for (std::uint64_t seed = 1; seed <= 8; ++seed) {
    const FastReachFigures f = replay_fast_reaches(build_engine_with_variants(preset, variants, kDefaultLeadVariants),
                                                   rough, seed, period);
    worst.against = std::max(worst.against, f.against);
    worst.catch_up = std::max(worst.catch_up, f.catch_up);
  }
  return worst;
}

// Every preset at 60 Hz: no step against the hand, evenly or roughly timed.
// The catch-up bounds pin today's leaps: spectral_steady still leaps when
// its voluntary share rises at the stop and the window shrinks at once (at
// 60 Hz one sample of a fast reach is 50 to 100 px); before its window grew
// by the newest sample at most it also stepped back by 20 px and leapt by
// 200 px.
TEST(ShippedForms, FastReachesAt60HzNeverStepBack) {
  struct Case {
    std::uint8_t preset;
    double catch_up_at_most;
  };
  const Case cases[] = {{0, 30.0}, {1, 30.0}, {2, 30.0}, {3, 35.0}, {4, 125.0}, {5, 35.0}, {6, 35.0}};
  for (const bool rough : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(preset_name(c.preset)) + (rough ? " rough" : " even"));
      const FastReachFigures f = worst_over_seeds(c.preset, kDefaultMedianVariants, rough, 1.0 / 60.0);
      EXPECT_LE(f.against, 3.0);
      EXPECT_LE(f.catch_up, c.catch_up_at_most);
    }
  }
  MedianVariants before = kDefaultMedianVariants;
  before.window_grows_by_newest = false;
  const FastReachFigures old = worst_over_seeds(4, before, true, 1.0 / 60.0);
  EXPECT_GE(old.against, 15.0);
  EXPECT_GE(old.catch_up, 180.0);
}

// The median presets with rough timing at 125 and 1000 Hz, each against its
// form without the fix that keeps it from stepping back: the spectral window
// grown by several samples in one event, the steady slow gate opening while
// the low-pass trails the reach.
TEST(ShippedForms, RoughlyTimedFastReachesNeverStepBackAtHigherRates) {
  struct Case {
    std::uint8_t preset;
    double period;
    double before_at_least;
  };
  const Case cases[] = {{3, 0.008, 0.0},  {4, 0.008, 20.0}, {5, 0.008, 0.0},  {6, 0.008, 4.0},
                        {3, 0.001, 10.0}, {4, 0.001, 40.0}, {5, 0.001, 10.0}, {6, 0.001, 5.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(preset_name(c.preset)) + " at " + std::to_string(1.0 / c.period));
    EXPECT_LE(worst_over_seeds(c.preset, kDefaultMedianVariants, true, c.period).against, 3.0);
    MedianVariants before = kDefaultMedianVariants;
    (c.preset == 4 ? before.window_grows_by_newest : before.gate_rise_keeps_offset) = false;
    EXPECT_GE(worst_over_seeds(c.preset, before, true, c.period).against, c.before_at_least);
  }
}

// steady_strong: a hand with a 3 px tremor reaches 300 px in 0.25 s, rests
// perfectly still for 70 to 110 ms (the stillness fade is taking the
// smoothing out, the bypass has not come yet) and reaches on the same way.
// Before the low-pass followed the fade, the fade's end brought the whole
// stale lag back in one event: the output stepped back by 8 to 52 px.
TEST(ShippedForms, MovingOnDuringTheStillnessFadeDoesNotStepBack) {
  const auto largest_back_step = [](MedianVariants v, double rest) {
    const EnginePtr e = build_engine_with_variants(6, v);
    const double h = 0.008;
    double t = 0.0;
    Point previous{};
    double back = 0.0;
    const auto at = [&](double x) {
      const Point out = engine_step(e.get(), x, 400.0, h, 0);
      back = std::max(back, previous.x - out.x);
      previous = out;
      t += h;
    };
    for (int i = 0; i < 125; ++i) at(300.0 + std::floor(3.0 * std::sin(2.0 * kPi * 8.0 * t) + 0.5));
    back = 0.0;
    for (int leg = 0; leg < 2; ++leg) {
      const double from = 300.0 + 300.0 * leg;
      for (int i = 1; i <= 31; ++i) {
        const double u = i / 31.0;
        at(std::floor(from + 300.0 * u * u * u * (10.0 - 15.0 * u + 6.0 * u * u) +
                      3.0 * std::sin(2.0 * kPi * 8.0 * t) + 0.5));
      }
      for (int i = 0; i < static_cast<int>(rest / h); ++i) at(from + 300.0);
    }
    return back;
  };
  MedianVariants before = kDefaultMedianVariants;
  before.low_pass_follows_still_fade = false;
  for (const double rest : {0.07, 0.08, 0.09, 0.1, 0.11}) {
    EXPECT_LE(largest_back_step(kDefaultMedianVariants, rest), 3.0) << rest;
    EXPECT_GE(largest_back_step(before, rest), 7.0) << rest;
  }
}

}  // namespace
}  // namespace calmhand::engine
