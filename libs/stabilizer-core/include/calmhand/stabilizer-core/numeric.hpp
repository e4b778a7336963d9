#pragma once
// Small numeric helpers shared by the stages. They are written so that a NaN
// argument comes out as NaN (std::fmin/std::fmax would drop it): the host
// detects a faulty engine by its non-finite output.

#include <cmath>
#include <numbers>

namespace calmhand::stabilizer {

inline constexpr double kTwoPi = 2.0 * std::numbers::pi;

// v limited to [lo, hi]; NaN stays NaN.
inline constexpr double clamp_nan(double v, double lo, double hi) {
  return v < lo ? lo : (v > hi ? hi : v);
}

// The larger of v and floor; NaN in v stays NaN.
inline constexpr double at_least(double v, double floor) { return v < floor ? floor : v; }

// The smaller of v and ceiling; NaN in v stays NaN.
inline constexpr double at_most(double v, double ceiling) { return v > ceiling ? ceiling : v; }

// t^2 (3 - 2t) for t in [0, 1].
inline constexpr double smoothstep(double t) { return t * t * (3.0 - 2.0 * t); }

// Smoothstep of z between low and high: 0 below, 1 above, t^2 (3 - 2t) in
// between. A degenerate ramp (low >= high) is a step at high.
inline constexpr double ramp(double z, double low, double high) {
  if (!(low < high)) return z >= high ? 1.0 : 0.0;
  return smoothstep(clamp_nan((z - low) / (high - low), 0.0, 1.0));
}

// One-pole smoothing factor for a corner fc at interval dt, in the form
// dt / (tau + dt) with tau = 1 / (2 pi fc).
inline double smoothing_factor(double fc, double dt) { return dt / (1.0 / (kTwoPi * fc) + dt); }

}  // namespace calmhand::stabilizer
