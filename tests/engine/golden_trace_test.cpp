// Every preset on one mixed trace that walks through the engine's roads:
// jittered intervals (the median stages' rate in use differs from the
// measured dt), a reach, tiny creeping steps, a resting hand with bursts of
// very short intervals, a 20 Hz stretch (clamped corners), a click with
// freeze, pin and drag, a press during a fast sweep, precision hold with
// rejected samples, reset, reset to a point, a rate change, a press while
// hovering at 1000 Hz, and a reach with rough timing (moves delivered
// together, 3 and 11 ms alternating, long intervals) ending in a press.
//
// The expected totals were computed by a separate, literal model of the
// stages written apart from this code (golden_trace_model.py: same IEEE
// arithmetic, same order of operations), so a changed constant, a swapped
// interval or a reordered stage shows up here even where no focused test
// looks. The tolerance only absorbs last-bit differences of the maths
// library. Two tables: the written forms (every variant off, built
// explicitly, so they hold whatever the defaults become) and the engines
// build_engine ships.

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
  for (int i = 0; i < 600; ++i) add(0.001, 3.0, i >= 400 && i < 450 ? kFlagButtonDown : 0);    // 1000 Hz
  for (int i = 0; i < 300; ++i) {  // a reach with rough timing, then a press on the target
    if (i < 200) x += 2.0;
    const double dt = i % 9 == 4 ? 0.0001 : i % 23 == 0 ? 0.06 : i % 2 == 0 ? 0.003 : 0.011;
    add(dt, 1.5, i >= 250 && i < 280 ? kFlagButtonDown : 0);
  }
  return out;
}

struct Totals {
  std::uint8_t preset;
  double sum_dx, sum_dy, sum_squares;  // of output minus raw, over the finite samples
};

Totals run(const EnginePtr& e, std::uint8_t preset, const std::vector<TraceEvent>& trace) {
  Totals got{preset, 0.0, 0.0, 0.0};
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
  return got;
}

void expect_totals(const Totals& got, const Totals& want, const char* form) {
  const auto near = [](double a, double b) { return std::abs(a - b) <= 1e-9 * std::max(1.0, std::abs(b)); };
  EXPECT_TRUE(near(got.sum_dx, want.sum_dx)) << form << " " << preset_name(want.preset) << ": " << got.sum_dx;
  EXPECT_TRUE(near(got.sum_dy, want.sum_dy)) << form << " " << preset_name(want.preset) << ": " << got.sum_dy;
  EXPECT_TRUE(near(got.sum_squares, want.sum_squares))
      << form << " " << preset_name(want.preset) << ": " << got.sum_squares;
}

TEST(GoldenTrace, EveryPresetMatchesTheIndependentModel) {
  const Totals written[] = {
      {0, -2114.3451188897916, 159.7871743923444, 41684.554256821306},  // reference
      {1, -1820.8045031711351, 68.49922457429147, 44066.99155747945},  // heavy
      {2, -3038.5769768929304, 166.2351448174029, 54696.64211766943},  // conservative
      {3, -3401.1611154010166, 1156.1341574700116, 10900576.863030747},  // steady_smoother
      {4, -32103.64604381305, 662.6288773465158, 18231102.310033377},  // spectral_steady
      {5, -6895.4065853510265, 999.5226005998675, 7043537.58380655},  // steady_gentle
      {6, -4517.873445415298, 1366.6161259935297, 14719448.63140426},  // steady_strong
  };
  const Totals shipped[] = {
      {0, -2114.3451188897916, 159.7871743923444, 41684.554256821306},  // reference
      {1, -1807.762509679441, 69.25406182684219, 44056.70343372161},  // heavy
      {2, -3038.5769768929304, 166.2351448174029, 54696.64211766943},  // conservative
      {3, 26708.544709191985, 1137.416089358192, 3947893.739493523},  // steady_smoother
      {4, 17315.79779314599, 613.6993829828189, 3538643.7243418223},  // spectral_steady
      {5, 20162.70443059095, 957.9424816119108, 2073894.1716370923},  // steady_gentle
      {6, 30980.76116601613, 1388.7070795372533, 5500464.268140716},  // steady_strong
  };
  const auto trace = mixed_trace();
  for (const Totals& want : written) {
    const EnginePtr e = build_engine_with_variants(want.preset, MedianVariants{}, LeadVariants{});
    expect_totals(run(e, want.preset, trace), want, "written");
  }
  for (const Totals& want : shipped) {
    expect_totals(run(build_engine(want.preset), want.preset, trace), want, "shipped");
  }
}

}  // namespace
}  // namespace calmhand::engine
