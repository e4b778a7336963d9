#pragma once
// The spectral median stage: two fourth-order filter pairs split the pointer
// velocity into a slow voluntary band and a fast tremor band; the voluntary
// share of the energy shortens the median window (0.3 s down to 5 ms) and
// raises the corner of the final low-pass with speed. Slow aiming with
// tremor gets a long median and a low corner; a sweep passes almost
// untouched.

#include <cstdint>
#include <optional>

#include "calmhand/stabilizer-core/median_filter.hpp"
#include "calmhand/stabilizer-core/median_variants.hpp"
#include "calmhand/stabilizer-core/rate_average.hpp"
#include "calmhand/stabilizer-core/vec2.hpp"

namespace calmhand::stabilizer {

struct SpectralMedianParams {
  double low_cutoff_hz = 2.5;
  double high_cutoff_hz = 4.0;
  double energy_tau_s = 0.05;
  double ratio_rise_tau_s = 0.03;
  double ratio_fall_tau_s = 0.05;
  double ratio_epsilon = 1e-6;
  double low_energy_floor = 20.0;  // (pixels/s)^2
  double min_window_s = 0.005;
  double max_window_s = 0.3;
  double window_exponent = 2.0;
  std::uint64_t median_capacity = 1024;
  double out_min_cutoff_hz = 0.8;
  double out_cutoff_span_hz = 40.0;
  double out_speed_gain = 0.06;  // Hz per pixel/s
  friend bool operator==(const SpectralMedianParams&, const SpectralMedianParams&) = default;
};

// Second-order section in direct form I.
struct Biquad {
  double b0 = 0.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
  double x1 = 0.0, x2 = 0.0, y1 = 0.0, y2 = 0.0;

  double step(double u) noexcept {
    const double y = b0 * u + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
    x2 = x1;
    x1 = u;
    y2 = y1;
    y1 = y;
    return y;
  }
  void clear_history() noexcept { x1 = x2 = y1 = y2 = 0.0; }
};

class SpectralMedian {
 public:
  explicit SpectralMedian(SpectralMedianParams params, MedianVariants variants = {});

  Vec2 step(Vec2 p, double dt) noexcept;
  // Back to the start state except for the rate estimate, its coefficients
  // and its primed flag.
  void reset() noexcept;

  const SpectralMedianParams& params() const noexcept { return params_; }
  const MedianFilter& median() const noexcept { return median_; }
  double coefficient_rate() const noexcept { return coefficient_rate_; }
  bool primed() const noexcept { return rate_.primed(); }
  double voluntary_share() const noexcept { return rho_; }
  double low_energy() const noexcept { return e_low_; }
  double high_energy() const noexcept { return e_high_; }
  double smoothed_speed() const noexcept { return speed_; }
  // The corner of the output low-pass in the last step (Hz); 0 before the
  // first blended output.
  double last_output_corner_hz() const noexcept { return last_corner_; }
  const Biquad& low_section(int index) const noexcept { return low_[index]; }

 private:
  void recompute(double averaged_rate) noexcept;

  SpectralMedianParams params_;
  bool interval_floor_;
  bool grow_by_newest_;
  MedianFilter median_;
  RateAverage rate_;
  double coefficient_rate_ = 0.0;  // R
  // [0], [1]: x axis first and second section; [2], [3]: y axis.
  Biquad low_[4];
  Biquad high_[4];
  std::optional<Vec2> previous_;
  double e_low_ = 0.0;
  double e_high_ = 0.0;
  double rho_ = 0.0;
  double speed_ = 0.0;
  std::optional<Vec2> output_;
  double last_corner_ = 0.0;
};

}  // namespace calmhand::stabilizer
