#pragma once
// Runs every contender on the same synthetic input and aggregates the
// scores per event rate.

#include <cstdint>
#include <string>
#include <vector>

#include "calmhand/synthetic-hand/scenario.hpp"
#include "contenders.hpp"

namespace calmhand::quality_harness {

struct RunConfig {
  std::vector<double> rates_hz{125.0, 250.0, 500.0, 1000.0};
  std::vector<synthetic_hand::ScenarioKind> scenarios{synthetic_hand::kTableScenarios.begin(),
                                                      synthetic_hand::kTableScenarios.end()};
  std::vector<double> amplitudes_px{1.5, 3.5, 6.0};
  double seconds = 20.0;
  std::uint64_t seed = 2026;
  double jitter = 0.05;
  double short_interval_share = 0.0;
  double sensor_noise_px = 0.25;
  bool motion_only = false;
  // Rough event timing (synthetic_hand::EventTiming::rough): rates_hz give
  // the median event rate; only moves that change the pixel or the buttons
  // are delivered.
  bool rough = false;
  unsigned threads = 0;  // 0: one per core
};

// Scores of one contender at one rate, over every scenario and amplitude.
struct Summary {
  double rate_hz = 0.0;
  std::size_t contender = 0;
  double db_rest = 0.0;          // hover, mean over amplitudes
  double db_move = 0.0;          // drift and circles
  double db_circles = 0.0;       // circles alone, measured with the pursuit lag
  double pursuit_lag_ms = 0.0;   // circles
  double reach_lag_ms = 0.0;     // reaches, output at half distance
  double overshoot_px = 0.0;
  double settle_ms = 0.0;
  double unsettled_pct = 0.0;    // reaches still outside the settle radius at the dwell's end
  double max_jump_px = 0.0;      // scenarios without buttons
  double reach_end_jump_px = 0.0;  // mean over reaches of the largest jump near arrival
  double reach_jump_px = 0.0;    // mean over reaches of the largest jump in the reach and dwell
  double big_reach_jump_pct = 0.0;  // reaches with a jump above 10 px
  double pullback_px = 0.0;      // mean over reaches of the largest retreat along the reach
  double click_drift_px = 0.0;   // mean over clicks
  double click_drift_max_px = 0.0;
  double press_miss_px = 0.0;    // targets: output from the aimed point at the press, mean
  double press_miss_max_px = 0.0;
  double kept_pct = 0.0;         // drift, circles, reaches
  std::size_t reaches = 0;
  std::size_t clicks = 0;
  // Presses (targets, trials): the worst output step at the press, the
  // worst drift from the shown position while held (and the raw hand's),
  // and how many landed within the target radius.
  double press_step_max_px = 0.0;
  double press_drift_max_px = 0.0;
  double raw_press_drift_max_px = 0.0;
  std::size_t presses = 0;
  std::size_t presses_inside = 0;
  std::size_t raw_presses_inside = 0;
  // Wrong-way moves over every scenario (metrics.hpp).
  std::size_t backward_steps = 0;
  double backward_max_px = 0.0;
  std::size_t away_steps = 0;
  double away_max_px = 0.0;
  // Fast reaches (metrics.hpp): steps against a hand moving one way over
  // every scenario; the largest catch-up step (|output step| - |raw step|
  // without a button) and the stop figures over the fast scenario.
  std::size_t against_steps = 0;
  double against_max_px = 0.0;
  double catch_up_max_px = 0.0;
  double stop_lag_px = 0.0;      // mean over fast reaches
  double stop_lag_max_px = 0.0;
  double stop_settle_ms = 0.0;   // mean over the fast reaches that came within 2 px
  std::size_t fast_reaches = 0;
  std::size_t fast_unsettled = 0;  // fast reaches never within 2 px before the dwell ended
};

// The host intervals the hands of one rate produced (delivery clock).
struct IntervalStats {
  double median_ms = 0.0;
  double p5_ms = 0.0;
  double p95_ms = 0.0;
  double over_42ms_pct = 0.0;
  double same_us_pct = 0.0;       // delivered in the same microsecond as the move before
  std::size_t gaps_over_100ms = 0;
  std::size_t moves = 0;
};

struct RunResult {
  std::vector<IntervalStats> intervals;  // per rate, in rates_hz order
  std::vector<Summary> summaries;    // rate-major, then contender order
  double measured_short_share = 0.0; // share of host intervals below 100 µs
  std::size_t samples = 0;
};

RunResult run(const RunConfig& config, const std::vector<Contender>& contenders);

}  // namespace calmhand::quality_harness
