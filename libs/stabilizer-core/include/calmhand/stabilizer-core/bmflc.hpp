#pragma once
// Band-limited multiple Fourier linear combiner: models each axis's recent
// involuntary motion as a sum of sinusoids on a fixed grid of 17 frequencies
// (4 to 12 Hz), fits their amplitudes by recursive least squares with
// exponential forgetting, and subtracts the fitted oscillation above the
// cancel frequency from the raw position. It adapts only while the hand
// moves slowly and smoothly and fades its correction out otherwise.

#include <array>
#include <cstddef>
#include <cstdint>

#include "calmhand/stabilizer-core/vec2.hpp"

namespace calmhand::stabilizer {

struct BmflcConfig {
  double band_low_hz = 4.0;
  double band_high_hz = 12.0;
  double band_step_hz = 0.5;
  double cancel_low_hz = 5.0;
  double slow_cutoff_hz = 2.0;
  double residual_clamp_px = 45.0;
  double max_residual_px = 15.0;
  double forgetting_tau_s = 0.75;
  double initial_covariance = 1.0;
  double covariance_load = 1e-6;
  double covariance_trace_cap = 1e6;
  double full_gain_speed = 40.0;
  double zero_gain_speed = 1200.0;
  double max_adapt_speed = 800.0;
  double max_adapt_accel = 400.0;
  double hold_s = 0.3;
  double gain_fall_rate = 40.0;
  double gain_rise_rate = 4.0;
  friend bool operator==(const BmflcConfig&, const BmflcConfig&) = default;
};

// Two cascaded one-pole low-passes with a flag telling whether they hold a
// value; an empty cascade takes its first input as both states.
struct LowPassCascade {
  double s1 = 0.0;
  double s2 = 0.0;
  bool holds = false;

  void prime(double v) noexcept {
    s1 = s2 = v;
    holds = true;
  }
  double step(double v, double alpha) noexcept {
    if (!holds) {
      prime(v);
      return s2;
    }
    s1 += alpha * (v - s1);
    s2 += alpha * (s1 - s2);
    return s2;
  }
};

class BmflcFilter {
 public:
  static constexpr std::size_t kFrequencies = 17;
  static constexpr std::size_t kWeights = 2 * kFrequencies;
  using Vector = std::array<double, kWeights>;
  using Matrix = std::array<double, kWeights * kWeights>;  // element (j, l) at l * kWeights + j

  struct Estimate {
    double masked = 0.0;  // the components at or above the cancel frequency
    double full = 0.0;    // all components
  };

  explicit BmflcFilter(BmflcConfig config) noexcept;

  // One sample: returns the raw position less the gated tremor estimate
  // (the raw position itself on the first sample after construction/reset).
  Vec2 step(Vec2 raw, double dt) noexcept;
  void reset() noexcept;

  // Weights as just updated, for one axis (0 = x, 1 = y).
  Estimate estimate(int axis) const noexcept;

  const BmflcConfig& config() const noexcept { return config_; }
  double frequency(std::size_t i) const noexcept { return frequencies_[i]; }
  double cancel_mask(std::size_t i) const noexcept { return mask_[i]; }
  const Vector& weights(int axis) const noexcept { return weights_[axis]; }
  const Matrix& covariance() const noexcept { return covariance_; }
  double phase(std::size_t i) const noexcept { return phases_[i]; }
  Vec2 residual_output() const noexcept { return residual_; }
  double hold_timer() const noexcept { return hold_timer_; }
  double speed_gain() const noexcept { return speed_gain_; }
  double hold_gain() const noexcept { return hold_gain_; }
  std::uint64_t sample_count() const noexcept { return counter_; }
  bool primed() const noexcept { return primed_; }
  bool adapted_last_step() const noexcept { return adapted_; }

 private:
  void update_weights(Vec2 desired, double lambda, bool symmetrize) noexcept;

  BmflcConfig config_;
  std::array<double, kFrequencies> frequencies_{};
  std::array<double, kFrequencies> mask_{};
  std::array<double, kFrequencies> phases_{};
  Vector regressor_{};
  std::array<Vector, 2> weights_{};
  // The covariance update depends only on the regressor and the forgetting
  // factor, never on an axis's residual, and both axes start from the same
  // matrix: their two covariances stay bit-for-bit equal for ever. One matrix
  // serves both axes, which halves the cost of an adapting step.
  Matrix covariance_{};
  Vector s_{};
  Vector k_{};
  LowPassCascade slow_[2];
  LowPassCascade trend_[2];
  Vec2 previous_slow_{};
  Vec2 previous_trend_{};
  Vec2 previous_trend_velocity_{};
  double hold_timer_ = 0.0;
  double speed_gain_ = 1.0;
  double hold_gain_ = 1.0;
  Vec2 residual_{};
  std::uint64_t counter_ = 0;
  bool primed_ = false;
  bool adapted_ = false;
};

}  // namespace calmhand::stabilizer
