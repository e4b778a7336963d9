// The harness's scores decide which engine behaviour ships; each is checked
// here on signals whose answer is known.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "calmhand/quality-harness/baselines.hpp"
#include "calmhand/quality-harness/metrics.hpp"
#include "calmhand/synthetic-hand/voluntary_path.hpp"

namespace qh = calmhand::quality_harness;
namespace sh = calmhand::synthetic_hand;

namespace {

// Irregular sample times around `rate_hz` (deterministic ±20 % wobble).
std::vector<double> irregular_times(double rate_hz, double seconds) {
  std::vector<double> t;
  double now = 0.0;
  for (int i = 0; now < seconds; ++i) {
    t.push_back(now);
    now += (1.0 + 0.2 * std::sin(1.7 * i)) / rate_hz;
  }
  return t;
}

qh::Trace trace_of(const sh::VoluntaryPath& path, double rate_hz, double delay_s) {
  qh::Trace trace;
  for (double t : irregular_times(rate_hz, path.duration())) {
    trace.t_s.push_back(t);
    trace.voluntary.push_back(path.position(t));
    trace.raw.push_back(path.position(t));
    trace.out.push_back(path.position(t - delay_s));
    trace.buttons.push_back(path.buttons(t));
  }
  return trace;
}

}  // namespace

TEST(HarnessBandPower, SineInsideAndOutsideTheBand) {
  struct Case {
    double frequency_hz;
    double rate_hz;
    double expected_share;  // of A² / 2
    double tolerance;
  };
  const Case cases[] = {
      {8.0, 125.0, 1.0, 0.03},  {4.5, 1000.0, 1.0, 0.03}, {11.0, 250.0, 1.0, 0.03},
      {6.3, 125.0, 1.0, 0.05},  // between bins
      {1.0, 125.0, 0.0, 0.01},  {20.0, 1000.0, 0.0, 0.01}, {0.3, 500.0, 0.0, 0.01},
  };
  const double amplitude = 3.0;
  for (const Case& c : cases) {
    const std::vector<double> t = irregular_times(c.rate_hz, 20.0);
    std::vector<sh::Vec2> signal;
    for (double ti : t) {
      // A slow drift on top must not count: it is detrended away.
      signal.push_back({amplitude * std::sin(2.0 * std::numbers::pi * c.frequency_hz * ti) + 40.0 * ti, 7.0});
    }
    const double p = qh::band_power(t, signal, qh::kBandLowHz, qh::kBandHighHz, 0.5);
    EXPECT_NEAR(p / (amplitude * amplitude / 2.0), c.expected_share, c.tolerance)
        << c.frequency_hz << " Hz at " << c.rate_hz << " Hz";
  }
  // Both axes add up; too short a signal has no estimate.
  const std::vector<double> t = irregular_times(125.0, 10.0);
  std::vector<sh::Vec2> both;
  for (double ti : t) {
    const double s = std::sin(2.0 * std::numbers::pi * 8.0 * ti);
    both.push_back({2.0 * s, 2.0 * s});
  }
  EXPECT_NEAR(qh::band_power(t, both, qh::kBandLowHz, qh::kBandHighHz, 0.0), 4.0, 0.12);
  const std::vector<double> short_t(t.begin(), t.begin() + 100);
  const std::vector<sh::Vec2> short_s(both.begin(), both.begin() + 100);
  EXPECT_TRUE(std::isnan(qh::band_power(short_t, short_s, qh::kBandLowHz, qh::kBandHighHz, 0.0)));
}

TEST(HarnessTremorPower, ReductionInDecibels) {
  qh::Trace trace;
  for (double t : irregular_times(250.0, 12.0)) {
    const double s = std::sin(2.0 * std::numbers::pi * 7.0 * t);
    trace.t_s.push_back(t);
    trace.voluntary.push_back({100.0, 100.0});
    trace.raw.push_back({100.0 + 4.0 * s, 100.0});
    trace.out.push_back({100.0 + 0.4 * s, 100.0});  // a tenth of the amplitude
    trace.buttons.push_back(0);
  }
  EXPECT_NEAR(qh::reduction_db(qh::tremor_power(trace, 0.5)), 20.0, 0.1);
}

TEST(HarnessLag, PursuitAndReachDelaysAreRecovered) {
  sh::VoluntaryPath circles({960.0, 540.0});
  circles.circle(120.0, 3.0, 4.0, 0.0, false);
  for (double delay : {0.0, 0.012, 0.04, 0.25}) {
    EXPECT_NEAR(qh::pursuit_lag_s(trace_of(circles, 125.0, delay), circles, 0.5), delay, 0.0005) << delay;
  }

  sh::VoluntaryPath reaches({200.0, 200.0});
  reaches.hold(0.5).reach_to({800.0, 200.0}, 0.8, 0.8).reach_to({800.0, 500.0}, 0.6, 0.8);
  const std::vector<qh::ReachScore> scores = qh::score_reaches(trace_of(reaches, 1000.0, 0.05), reaches);
  ASSERT_EQ(scores.size(), 2u);
  for (const qh::ReachScore& s : scores) {
    EXPECT_NEAR(s.lag_50_s, 0.05, 0.002);
    EXPECT_NEAR(s.overshoot_px, 0.0, 1e-9);
    EXPECT_TRUE(s.settled);
    // 50 ms behind a minimum-jerk arrival is already within 4 px, and the
    // trailing output still moves a little where the raw one has stopped.
    EXPECT_LT(s.settle_s, 0.05);
    EXPECT_LT(s.end_jump_px, 1.0);
    EXPECT_LT(s.jump_px, 1.0);
    EXPECT_NEAR(s.pullback_px, 0.0, 1e-9);
  }
}

TEST(HarnessReach, OvershootSettleAndTheJumpAtArrival) {
  sh::VoluntaryPath path({100.0, 100.0});
  path.hold(0.5).reach_to({500.0, 100.0}, 1.0, 1.0);
  qh::Trace trace = trace_of(path, 125.0, 0.0);
  // The output follows but stops 30 px short, snaps onto the target 0.2 s
  // after arrival, and later overshoots by 6 px for a moment.
  for (std::size_t i = 0; i < trace.size(); ++i) {
    const double t = trace.t_s[i];
    if (t < 1.7) trace.out[i].x = std::min(trace.out[i].x, 470.0);
    if (t >= 2.0 && t < 2.1) trace.out[i] = {506.0, 100.0};
  }
  const auto scores = qh::score_reaches(trace, path);
  ASSERT_EQ(scores.size(), 1u);
  EXPECT_NEAR(scores[0].overshoot_px, 6.0, 1e-9);
  EXPECT_NEAR(scores[0].end_jump_px, 30.0, 1e-6);
  EXPECT_NEAR(scores[0].jump_px, 30.0, 1e-6);
  EXPECT_NEAR(scores[0].pullback_px, 6.0, 1e-9);  // back from the overshoot
  EXPECT_NEAR(scores[0].settle_s, 0.6, 0.01);  // leaves the 4 px radius last at 2.1 s
  EXPECT_TRUE(scores[0].settled);
  EXPECT_NEAR(qh::largest_jump_px(trace), 30.0, 1e-6);
}

TEST(HarnessClicksAndKept, DriftWhileHeldAndMotionKept) {
  sh::VoluntaryPath path({300.0, 300.0});
  path.press(1.0, 1.2);
  path.hold(2.0).line_to({500.0, 300.0}, 4.0);
  qh::Trace trace = trace_of(path, 500.0, 0.0);
  for (std::size_t i = 0; i < trace.size(); ++i) {
    if (trace.buttons[i] != 0) trace.out[i].y += 3.0 * (trace.t_s[i] - 1.0) / 0.2;
  }
  const std::vector<double> drifts = qh::click_drifts_px(trace, path);
  ASSERT_EQ(drifts.size(), 1u);
  EXPECT_NEAR(drifts[0], 3.0, 0.05);
  // The click lands where the output is when the button goes down.
  for (auto& o : trace.out) o.x += 4.0;
  const std::vector<double> misses = qh::press_misses_px(trace, path);
  ASSERT_EQ(misses.size(), 1u);
  EXPECT_NEAR(misses[0], 4.0, 0.05);
  for (auto& o : trace.out) o.x -= 4.0;

  EXPECT_NEAR(qh::intended_motion_kept(trace, 0.0).percent(), 100.0, 1e-6);
  for (std::size_t i = 0; i < trace.size(); ++i) {
    trace.out[i] = trace.voluntary[i] + sh::Vec2{0.0, 5.0 * std::sin(40.0 * trace.t_s[i])};
    trace.out[i].x = 300.0 + 0.5 * (trace.out[i].x - 300.0);  // half the motion
  }
  EXPECT_NEAR(qh::intended_motion_kept(trace, 0.0).percent(), 50.0, 0.5);
}

TEST(HarnessBaselines, TextbookResponses) {
  // One Euro: the first step returns its input; at rest it stays put.
  qh::OneEuroBaseline euro(1.0, 0.01, 1.0);
  const qh::Position first = euro.step(10.0, 20.0, 0.008);
  EXPECT_EQ(first.x, 10.0);
  EXPECT_EQ(first.y, 20.0);
  EXPECT_EQ(euro.step(10.0, 20.0, 0.008).x, 10.0);
  // One-pole: one step towards a new value by alpha = 1 / (1 + tau / dt).
  qh::OnePoleBaseline pole(2.0);
  pole.step(0.0, 0.0, 0.01);
  const double tau = 1.0 / (2.0 * std::numbers::pi * 2.0);
  EXPECT_NEAR(pole.step(1.0, 0.0, 0.01).x, 1.0 / (1.0 + tau / 0.01), 1e-12);
  // Moving median: one outlier in a 50 ms window vanishes, and samples
  // older than the window stop counting.
  qh::MovingMedianBaseline median(0.05);
  for (int i = 0; i < 5; ++i) median.step(1.0, 1.0, 0.01);
  EXPECT_EQ(median.step(100.0, 1.0, 0.01).x, 1.0);
  for (int i = 0; i < 3; ++i) median.step(5.0, 1.0, 0.01);
  EXPECT_EQ(median.step(5.0, 1.0, 0.01).x, 5.0);
}

namespace {

qh::Trace steps_trace(const std::vector<std::pair<sh::Vec2, sh::Vec2>>& raw_out, std::vector<std::uint16_t> buttons = {}) {
  qh::Trace t;
  for (std::size_t i = 0; i < raw_out.size(); ++i) {
    t.t_s.push_back(0.01 * static_cast<double>(i));
    t.raw.push_back(raw_out[i].first);
    t.out.push_back(raw_out[i].second);
    t.voluntary.push_back(raw_out[i].first);
    t.buttons.push_back(buttons.empty() ? 0 : buttons[i]);
  }
  return t;
}

}  // namespace

// Backward steps count only against a hand step of at least 5 px and only
// beyond 3 px; away moves only after a hand step of at most 1 px and only
// beyond 2 px further.
TEST(HarnessMetrics, WrongWayMovesAgainstAndAwayFromTheHand) {
  const qh::Trace t = steps_trace({
      {{0, 0}, {0, 0}},
      {{6, 0}, {-4, 0}},     // hand +6, output -4: backward, 4 px
      {{12, 0}, {-6, 0}},    // hand +6, output -2: within 3 px
      {{16, 0}, {-10, 0}},   // hand +4 only: not counted
      {{16.5, 0}, {-13, 0}}, // hand 0.5: output 3.5 px further away
      {{17, 0}, {-14, 0}},   // hand 0.5: 1.5 px further, within 2 px
      {{18.5, 0}, {-17, 0}}, // hand 1.5: not a still hand
  });
  const qh::WrongWay w = qh::wrong_way_moves(t);
  EXPECT_EQ(w.backward, 1u);
  EXPECT_DOUBLE_EQ(w.backward_max_px, 4.0);
  EXPECT_EQ(w.away, 1u);
  EXPECT_DOUBLE_EQ(w.away_max_px, 3.5);
}

// A press: the step it caused itself (from the runner's twin), the drift
// from the last shown position while held, the target radius; jumps skip
// the held events and the release.
TEST(HarnessMetrics, PressScoresAndFreeJumps) {
  sh::VoluntaryPath path({100.0, 100.0});
  path.hold(0.02).press(0.02, 0.04).hold(0.1);
  qh::Trace t = steps_trace({{{100, 100}, {100, 100}},
                             {{100, 100}, {101, 100}},
                             {{100, 100}, {109, 100}},   // the press: 8 px further than its twin
                             {{101, 100}, {109, 104}},   // held
                             {{102, 100}, {115, 100}},   // released: pin leaves, not a jump
                             {{102, 100}, {102, 100}},   // free again: a 13 px jump back
                             {{102, 100}, {102, 100}}},
                            {0, 0, 1, 1, 0, 0, 0});
  t.press_shift_px.assign(t.size(), std::numeric_limits<double>::quiet_NaN());
  t.press_shift_px[2] = 8.0;
  const auto presses = qh::score_presses(t, path);
  ASSERT_EQ(presses.size(), 1u);
  EXPECT_DOUBLE_EQ(presses[0].step_px, 8.0);
  EXPECT_DOUBLE_EQ(presses[0].drift_px, std::hypot(8.0, 4.0));
  EXPECT_DOUBLE_EQ(presses[0].raw_drift_px, 1.0);
  EXPECT_TRUE(presses[0].inside);  // 9 px from the aimed point, radius 10
  EXPECT_TRUE(presses[0].raw_inside);
  EXPECT_DOUBLE_EQ(qh::largest_free_jump_px(t), 13.0);
}

// Against counts an output step of more than 3 px opposite to where the hand
// went over its last three events, only once that run is at least 20 px and
// no button is held; the stop figures are read on the first event at or
// after arrival and on the first event within 2 px of the target.
TEST(HarnessMetrics, FastReachAgainstTheHandAndTheStop) {
  sh::VoluntaryPath path({0.0, 0.0});
  path.reach_to({100.0, 0.0}, 0.05, 0.1);  // arrives at 0.05 s, dwell ends at 0.15 s
  const qh::Trace t = steps_trace({
      {{0, 0}, {0, 0}},
      {{10, 0}, {5, 0}},
      {{20, 0}, {10, 0}},
      {{30, 0}, {6, 0}},    // run of 30 px, output 4 px back: against
      {{40, 0}, {4, 0}},    // run of 30 px, 2 px back: within 3 px
      {{100, 0}, {50, 0}},  // arrival (0.05 s): 50 px behind
      {{100, 0}, {90, 0}},  // run 70 px, forward
      {{100, 0}, {99, 0}},  // run 60 px; 0.07 s: within 2 px
      {{100, 0}, {95, 0}},  // the hand has not moved over three events: not counted
      {{100, 0}, {100, 0}},
      {{100, 0}, {100, 0}},
      {{100, 0}, {100, 0}},
      {{100, 0}, {100, 0}},
      {{100, 0}, {100, 0}},
      {{100, 0}, {100, 0}},
      {{100, 0}, {100, 0}},
  });
  const qh::FastReachScore f = qh::score_fast_reaches(t, path);
  EXPECT_EQ(f.against, 1u);
  EXPECT_DOUBLE_EQ(f.against_max_px, 4.0);
  ASSERT_EQ(f.stop_lag_px.size(), 1u);
  EXPECT_DOUBLE_EQ(f.stop_lag_px[0], 50.0);
  ASSERT_EQ(f.settle_s.size(), 1u);
  EXPECT_NEAR(f.settle_s[0], 0.02, 1e-12);
}
