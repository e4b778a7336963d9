#pragma once
// The steady median stage: it weighs how much of the hand's velocity lies in
// the tremor band (4 to 18 Hz) against the slow voluntary band (below 2.5 Hz)
// and blends between the raw position and a median-plus-low-pass position by
// that share. A still hand and tiny steps get the raw position back.

#include <cstdint>
#include <optional>

#include "calmhand/stabilizer-core/median_filter.hpp"
#include "calmhand/stabilizer-core/median_variants.hpp"
#include "calmhand/stabilizer-core/one_euro.hpp"
#include "calmhand/stabilizer-core/rate_average.hpp"
#include "calmhand/stabilizer-core/vec2.hpp"

namespace calmhand::stabilizer {

struct SteadyMedianParams {
  double median_window_s = 0.18;
  std::uint64_t median_capacity = 1024;
  double smooth_min_cutoff_hz = 0.8;
  double smooth_beta = 0.0;
  double smooth_d_cutoff_hz = 1.0;
  double snap_px = 0.5;
  double energy_floor = 2500.0;  // (pixels/s)^2
  double ratio_low = 0.15;
  double ratio_high = 0.6;
  friend bool operator==(const SteadyMedianParams&, const SteadyMedianParams&) = default;
};

// One first-order section: low-pass y += (1 - a)(u - y), or high-pass
// y = a (y + u - previous u).
struct OnePoleSection {
  double a = 0.0;
  bool high_pass = false;
  double previous_input = 0.0;
  double output = 0.0;

  double step(double u) noexcept {
    if (high_pass) {
      output = a * (output + u - previous_input);
    } else {
      output += (1.0 - a) * (u - output);
    }
    previous_input = u;
    return output;
  }
};

class SteadyMedian {
 public:
  explicit SteadyMedian(SteadyMedianParams params, MedianVariants variants = {});

  Vec2 step(Vec2 p, double dt) noexcept;
  // Back to the start state except for the rate estimate and the
  // coefficients derived from it.
  void reset() noexcept;

  const SteadyMedianParams& params() const noexcept { return params_; }
  const MedianVariants& variants() const noexcept { return variants_; }
  const MedianFilter& median() const noexcept { return median_; }
  double rate_in_use() const noexcept { return rate_in_use_; }
  double averaged_rate() const noexcept { return rate_.averaged(); }
  double coefficient_rate() const noexcept { return coefficient_rate_; }
  double fast_gate() const noexcept { return g_fast_; }
  double slow_gate() const noexcept { return g_slow_; }
  double low_energy() const noexcept { return e_low_; }
  double band_energy() const noexcept { return e_band_; }
  double still_time() const noexcept { return still_time_; }
  // The cross-fade onto the raw position: offset left (pixels), time left (s).
  Vec2 fade_offset() const noexcept { return fade_offset_; }
  double fade_time_left() const noexcept { return fade_left_s_; }
  double energy_factor() const noexcept { return k_energy_; }
  // The share of the smoothing the stillness fade took out in the last step.
  double still_fade() const noexcept { return still_fade_; }
  const OnePoleSection& section(int index) const noexcept { return sections_[index]; }

 private:
  void recompute(double r) noexcept;
  // The stage output when the cross-fade is on: the original output plus
  // the remaining share of the offset carried into the bypass.
  Vec2 cross_fade(Vec2 original, bool bypassed, std::optional<Vec2> offset_before, double h) noexcept;

  SteadyMedianParams params_;
  MedianVariants variants_;
  MedianFilter median_;
  OneEuroFilter smooth_;

  RateAverage rate_;
  double rate_in_use_ = 0.0;
  double coefficient_rate_ = 0.0;  // R; 0 = none computed yet
  double k_energy_ = 0.0;
  double k_fast_ = 0.0;
  double k_slow_ = 0.0;
  // 0, 1: low-pass 2.5 Hz on v.x, v.y; 2, 3: high-pass 4 Hz on v.x, v.y;
  // 4, 5: low-pass 18 Hz after 2, 3.
  OnePoleSection sections_[6];
  double e_low_ = 0.0;
  double e_band_ = 0.0;
  double g_fast_ = 0.0;
  double g_slow_ = 0.0;
  std::optional<Vec2> previous_input_;
  std::optional<Vec2> anchor_;
  double still_time_ = 0.0;
  std::optional<Vec2> previous_output_;  // read by the near-output snap and the cross-fade
  bool previous_bypassed_ = false;
  Vec2 fade_start_offset_{};
  Vec2 fade_offset_{};
  double fade_left_s_ = 0.0;
  double still_fade_ = 0.0;  // the stillness fade's share s of the last step
};

}  // namespace calmhand::stabilizer
