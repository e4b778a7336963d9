// Every preset on one mixed trace that walks through the engine's roads:
// jittered intervals (the median stages' rate in use differs from the
// measured dt), a reach, tiny creeping steps, a resting hand with bursts of
// very short intervals, a 20 Hz stretch (clamped corners), a click with
// freeze, pin and drag, a press during a fast sweep, precision hold with
// rejected samples, reset, reset to a point and a rate change.
//
// The expected totals were computed by a separate, literal model of the
// stages written apart from this code (golden_trace_model.py: same IEEE
// arithmetic, same order of operations), so a changed constant, a swapped
// interval or a reordered stage shows up here even where no focused test
// looks. The tolerance only absorbs last-bit differences of the maths
// library. The engines are built with both median variants off explicitly,
// so the table holds whatever the variants' defaults become.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "calmhand/engine-host-core/engine.hpp"
#include "calmhand/engine-host-core/engine_variants.hpp"
#include "test_support.hpp"

namespace calmhand::engine {
namespace {

using engine_test::SplitMix;

struct TraceEvent {
  enum Kind { Step, Reset, ResetAt } kind = Step;
  double x = 0.0, y = 0.0, dt = 0.0;
  std::uint16_t flags = 0;
};

// Whole pixels, rounded the same way on every platform.
double px(double v) { return std::floor(v + 0.5); }

// Only basic arithmetic and floor, so the trace is the same everywhere.
std::vector<TraceEvent> mixed_trace() {
  SplitMix rng(2026);
  std::vector<TraceEvent> out;
  double x = 800.0, y = 450.0, phase = 0.0;
  // An 8 Hz triangle-wave tremor.
  const auto tremor = [&phase](double dt, double amp) {
    phase += 8.0 * dt;
    const double frac = phase - std::floor(phase);
    return amp * (4.0 * std::abs(frac - 0.5) - 1.0);
  };
  const auto add = [&](double dt, double amp, std::uint16_t flags) {
    const double tr = tremor(dt, amp);
    out.push_back({TraceEvent::Step, px(x + tr), px(y + 0.5 * tr), dt, flags});
  };
  for (int i = 0; i < 400; ++i) add(0.008 * rng.uniform(0.92, 1.08), 4.0, 0);  // hover, 125 Hz +-8 %
  for (int i = 0; i < 150; ++i) {  // a quick reach at 250 Hz
    x += 3.0;
    y -= 1.0;
    add(0.004 * rng.uniform(0.95, 1.05), 0.0, 0);
  }
  for (int i = 0; i < 200; ++i) {  // creeping onto the target
    x += 0.2;
    add(0.004, 0.0, 0);
  }
  for (int i = 0; i < 200; ++i) add(i % 37 == 0 ? 0.0001 : 0.001, 0.0, 0);  // at rest, bursts
  for (int i = 0; i < 100; ++i) add(0.05, 3.0, 0);                            // tremor at 20 Hz
  for (int i = 0; i < 400; ++i) {  // a click while hovering at 500 Hz, drifting off the pin
    const bool down = i >= 50 && i < 250;
    if (down) x += 0.1;
    add(0.002, 2.0, down ? kFlagButtonDown : 0);
  }
  for (int i = 0; i < 300; ++i) {  // a fast sweep with a press on the way
    x -= 2.0;
    add(0.001, 0.0, i >= 150 && i < 200 ? kFlagButtonDown : 0);
  }
  for (int i = 0; i < 300; ++i) {  // precision hold, rejected samples among the moves
    x += (i / 50) % 2 == 0 ? 1.0 : -1.0;
    if (i % 61 == 30) {
      out.push_back({TraceEvent::Step, std::numeric_limits<double>::quiet_NaN(), y, 0.008, 0});
      out.push_back({TraceEvent::Step, x, y, 0.0, 0});
    }
    add(0.008, 2.5, i >= 100 && i < 200 ? kFlagPrecision : 0);
  }
  out.push_back({TraceEvent::Reset});
  for (int i = 0; i < 150; ++i) add(0.008, 3.0, 0);
  out.push_back({TraceEvent::ResetAt, x + 0.5, y - 0.5});
  for (int i = 0; i < 400; ++i) add(0.00625, 3.5, i >= 300 && i < 330 ? kFlagButtonDown : 0);  // 160 Hz
  return out;
}

struct Totals {
  std::uint8_t preset;
  double sum_dx, sum_dy, sum_squares;  // of output minus raw, over the finite samples
};

TEST(GoldenTrace, EveryPresetMatchesTheIndependentModel) {
  const Totals expected[] = {
      {0, -1985.0150223322366, 152.35170973655727, 38760.459291684754},
      {1, -1684.6900500989846, 61.30974942945602, 41112.514266534316},
      {2, -2926.48002954972, 155.3351948570171, 51929.77203395105},
      {3, 28926.45356392282, 1164.9548937893135, 4571808.993219533},
      {4, 19154.83640229895, 656.2271187621202, 4063219.6754170237},
      {5, 21474.60330739526, 975.4018085212053, 2322604.9483276363},
      {6, 33577.3713671257, 1377.4005647653898, 6432236.277737427},
  };
  const auto trace = mixed_trace();
  for (const Totals& want : expected) {
    const EnginePtr e = build_engine_with_variants(
        want.preset, MedianVariants{.snap_requires_near_output = false, .rate_from_mean_interval = false});
    Totals got{want.preset, 0.0, 0.0, 0.0};
    for (const TraceEvent& ev : trace) {
      if (ev.kind == TraceEvent::Reset) {
        reset_engine(e.get());
        continue;
      }
      if (ev.kind == TraceEvent::ResetAt) {
        reset_engine_at(e.get(), ev.x, ev.y);
        continue;
      }
      const Point out = engine_step(e.get(), ev.x, ev.y, ev.dt, ev.flags);
      if (!std::isfinite(ev.x) || !std::isfinite(ev.y)) continue;
      const double dx = out.x - ev.x, dy = out.y - ev.y;
      got.sum_dx += dx;
      got.sum_dy += dy;
      got.sum_squares += dx * dx + dy * dy;
    }
    const auto near = [](double a, double b) { return std::abs(a - b) <= 1e-9 * std::max(1.0, std::abs(b)); };
    EXPECT_TRUE(near(got.sum_dx, want.sum_dx)) << preset_name(want.preset) << ": " << got.sum_dx;
    EXPECT_TRUE(near(got.sum_dy, want.sum_dy)) << preset_name(want.preset) << ": " << got.sum_dy;
    EXPECT_TRUE(near(got.sum_squares, want.sum_squares)) << preset_name(want.preset) << ": " << got.sum_squares;
  }
}

}  // namespace
}  // namespace calmhand::engine
