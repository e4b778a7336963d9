#pragma once
// Scores of one filtered trace against the voluntary path that produced it.

#include <cstdint>
#include <span>
#include <vector>

#include "calmhand/synthetic-hand/voluntary_path.hpp"

namespace calmhand::quality_harness {

using synthetic_hand::Vec2;

// The tremor band the reduction is measured in.
inline constexpr double kBandLowHz = 3.5;
inline constexpr double kBandHighHz = 13.0;

// One trace: per delivered sample its time, the raw pixel, the filter's
// output and the voluntary position at that time, and the buttons.
struct Trace {
  std::vector<double> t_s;
  std::vector<Vec2> raw;
  std::vector<Vec2> out;
  std::vector<Vec2> voluntary;
  std::vector<std::uint16_t> buttons;
  // On each press event (buttons from none to some): how much further the
  // output moves from the one shown before than the same filter's output
  // without the button would have (at least 0): what the press itself moved.
  // NaN elsewhere (or empty when not measured).
  std::vector<double> press_shift_px;
  void reserve(std::size_t n);
  std::size_t size() const { return t_s.size(); }
};

// Power (px², both axes summed) of a two-axis signal sampled at irregular
// times within [low_hz, high_hz]: resampled linearly onto a 512 Hz grid from
// `skip_s` on, Welch average of Hann-windowed, linearly detrended 2 s
// segments with half overlap. NaN when less than one segment is available.
// A sine of amplitude A on one axis gives A² / 2.
double band_power(std::span<const double> t_s, std::span<const Vec2> signal, double low_hz,
                  double high_hz, double skip_s);

// Band power of output minus voluntary path, and of raw minus voluntary path.
struct TremorPower {
  double raw = 0.0;
  double out = 0.0;
};
TremorPower tremor_power(const Trace& trace, double skip_s);
// Reduction in dB: positive when the output carries less tremor than raw,
// at most kMaxReductionDb.
inline constexpr double kMaxReductionDb = 60.0;
double reduction_db(const TremorPower& p);

// The delay that best aligns the output with the voluntary path
// (least squares over 0 to 600 ms, 0.1 ms resolution), in seconds.
double pursuit_lag_s(const Trace& trace, const synthetic_hand::VoluntaryPath& path, double skip_s);

struct ReachScore {
  double lag_50_s = 0.0;   // output reaches half the distance this much later; NaN if never
  double overshoot_px = 0.0;  // furthest beyond the target along the reach direction
  double settle_s = 0.0;   // after arrival until the output stays within the settle radius
  bool settled = false;    // within the radius at the end of the dwell
  double jump_px = 0.0;       // largest jump from the start of the reach to the dwell's end
  double end_jump_px = 0.0;   // the same from 0.3 s before arrival on
  double pullback_px = 0.0;   // largest retreat along the reach from the furthest point so far
};
inline constexpr double kSettleRadiusPx = 4.0;
std::vector<ReachScore> score_reaches(const Trace& trace, const synthetic_hand::VoluntaryPath& path);

// Largest |output step| - |raw step| over the trace (pixels).
double largest_jump_px(const Trace& trace, std::size_t first = 0, std::size_t last = SIZE_MAX);

// Per press that is not a drag: the furthest the output moves from where it
// was on the first held sample while the button stays down.
std::vector<double> click_drifts_px(const Trace& trace, const synthetic_hand::VoluntaryPath& path);

// Per press: how far the output is from where the user aims (the voluntary
// position) on the first held sample, which is where the click lands.
std::vector<double> press_misses_px(const Trace& trace, const synthetic_hand::VoluntaryPath& path);

// Largest |output step| - |raw step| over events where no button is held
// now or on the event before (the press and the release move the cursor by
// design and are scored by score_presses).
double largest_free_jump_px(const Trace& trace);

// Per press, what the click does to the cursor.
struct PressScore {
  double step_px = 0.0;       // the press event's press_shift_px: what the press itself moved
  double drift_px = 0.0;      // furthest the output gets, while held, from where it was shown
                              // on the event before the press
  double raw_drift_px = 0.0;  // the same for the raw hand
  bool inside = false;        // output within the target radius of the aimed point at the press
  bool raw_inside = false;
};
inline constexpr double kTargetRadiusPx = 10.0;
std::vector<PressScore> score_presses(const Trace& trace, const synthetic_hand::VoluntaryPath& path);

// Moves where the output goes the wrong way for the hand.
struct WrongWay {
  // Backward steps: the raw hand steps at least kForwardStepPx, and the
  // output steps more than kBackwardStepPx against that step's direction.
  std::size_t backward = 0;
  double backward_max_px = 0.0;  // largest step against the hand over steps of at least kForwardStepPx
  // Away from a still hand: the raw hand steps at most kStillStepPx and the
  // output ends up more than kAwayPx further from it than before.
  std::size_t away = 0;
  double away_max_px = 0.0;      // largest such increase over still-hand steps
};
inline constexpr double kForwardStepPx = 5.0;
inline constexpr double kBackwardStepPx = 3.0;
inline constexpr double kStillStepPx = 1.0;
inline constexpr double kAwayPx = 2.0;
WrongWay wrong_way_moves(const Trace& trace);

// Fast reaches: what the output does while the hand moves one way, and how
// it catches up when the hand stops.
struct FastReachScore {
  // Events where the hand moved at least kHandRunPx over its last three
  // events and the output stepped more than kAgainstPx against that
  // direction; the largest such step over every such event. Events with a
  // button down now or before are left out (the pin holds the cursor).
  std::size_t against = 0;
  double against_max_px = 0.0;
  // Per reach: the output's distance from the target on the first event at
  // or after the stop, and the time from the stop until the output is first
  // within kStoppedHandPx of the target (NaN when not before the dwell ends).
  std::vector<double> stop_lag_px;
  std::vector<double> settle_s;
};
inline constexpr double kHandRunPx = 20.0;
inline constexpr double kAgainstPx = 3.0;
inline constexpr double kStoppedHandPx = 2.0;
FastReachScore score_fast_reaches(const Trace& trace, const synthetic_hand::VoluntaryPath& path);

// Intended motion kept: over consecutive 0.25 s windows with at least 1 px of
// voluntary motion, the output's motion projected on the voluntary motion.
struct Kept {
  double along_px = 0.0;
  double voluntary_px = 0.0;
  double percent() const;
};
Kept intended_motion_kept(const Trace& trace, double skip_s);

}  // namespace calmhand::quality_harness
