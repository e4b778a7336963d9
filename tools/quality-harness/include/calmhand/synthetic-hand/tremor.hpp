#pragma once
// Elliptical hand tremor with a wandering frequency and a modulated
// amplitude, generated once on a fixed 1 kHz grid so that every event rate
// samples the very same tremor (scores at different rates stay comparable).

#include <cstdint>
#include <vector>

#include "calmhand/synthetic-hand/voluntary_path.hpp"

namespace calmhand::synthetic_hand {

struct TremorParams {
  double frequency_hz = 7.0;        // centre frequency, kept within 4.5 to 11 Hz
  double frequency_wander_hz = 0.4; // spread of the slow frequency wander
  double wander_tau_s = 1.5;        // its correlation time
  double amplitude_px = 3.0;        // semi-major axis of the ellipse
  double amplitude_mod = 0.25;      // relative spread of the amplitude modulation
  double mod_tau_s = 0.8;
  double minor_ratio = 0.5;         // semi-minor over semi-major
  double orientation_rad = 0.6;     // direction of the major axis
  double orientation_wander_rad = 0.3;
};

inline constexpr double kTremorMinHz = 4.5;
inline constexpr double kTremorMaxHz = 11.0;

class Tremor {
 public:
  // Zero tremor everywhere (amplitude 0 gives the same).
  Tremor() = default;
  Tremor(const TremorParams& params, double duration_s, std::uint64_t seed);

  // Tremor offset at time t (linear between grid points; 0 outside).
  Vec2 offset(double t_s) const;
  // Instantaneous frequency at t (for checks and plots).
  double frequency(double t_s) const;

  static constexpr double kGridHz = 1000.0;

 private:
  std::vector<Vec2> offsets_;
  std::vector<double> frequencies_;
};

}  // namespace calmhand::synthetic_hand
