/*
 * Computes a whole tremor in advance on a time grid of kGridHz points per second, then answers
 * lookups from it. The constructor moves a phase along at a wandering frequency and places each
 * point on an ellipse whose size and tilt wander too. Past the end of the grid offset() gives
 * zero, while frequency() keeps the last value.
 */
#include "calmhand/synthetic-hand/tremor.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "calmhand/synthetic-hand/random.hpp"

namespace calmhand::synthetic_hand {

namespace {

// Ornstein-Uhlenbeck step with unit stationary spread.
double ou_step(double value, double tau_s, double h, Rng& rng) {
  // The noise is scaled so that decay² and its share add up to 1, which keeps the spread at 1 for
  // any step length.
  const double decay = std::exp(-h / tau_s);
  return value * decay + std::sqrt(1.0 - decay * decay) * rng.normal();
}

}  // namespace

Tremor::Tremor(const TremorParams& p, double duration_s, std::uint64_t seed) {
  const double h = 1.0 / kGridHz;
  // Interpolation also needs the point after: a duration of 10 grid steps gives 12 points, and its
  // end reads points 10 and 11.
  const auto count = static_cast<std::size_t>(std::ceil(duration_s * kGridHz)) + 2;
  offsets_.resize(count);
  frequencies_.resize(count);
  Rng rng(seed);
  double wander = rng.normal();
  double mod = rng.normal();
  double turn = rng.normal();
  double phase = rng.uniform(0.0, 2.0 * std::numbers::pi);
  const double f0 = std::clamp(p.frequency_hz, kTremorMinHz, kTremorMaxHz);
  for (std::size_t i = 0; i < count; ++i) {
    const double f = std::clamp(f0 + p.frequency_wander_hz * wander, kTremorMinHz, kTremorMaxHz);
    // The floor of 0.2 stops a strong downward swing from making the size zero or negative.
    const double amp = p.amplitude_px * std::max(0.2, 1.0 + p.amplitude_mod * mod);
    const double theta = p.orientation_rad + p.orientation_wander_rad * turn;
    const Vec2 major{std::cos(theta), std::sin(theta)};
    const Vec2 minor{-major.y, major.x};
    offsets_[i] = amp * std::cos(phase) * major + amp * p.minor_ratio * std::sin(phase) * minor;
    frequencies_[i] = f;
    // Adding up the phase step by step avoids jumps when the frequency changes.
    phase = std::fmod(phase + 2.0 * std::numbers::pi * f * h, 2.0 * std::numbers::pi);
    wander = ou_step(wander, p.wander_tau_s, h, rng);
    mod = ou_step(mod, p.mod_tau_s, h, rng);
    turn = ou_step(turn, 3.0, h, rng);
  }
}

namespace {
template <typename T>
T sample_grid(const std::vector<T>& grid, double t_s, T zero) {
  // Written as a negation so that NaN is turned away too, before the cast to an index.
  if (grid.empty() || !(t_s >= 0.0)) return zero;
  const double pos = t_s * Tremor::kGridHz;
  const auto i = static_cast<std::size_t>(pos);
  if (i + 1 >= grid.size()) return zero;
  const double w = pos - static_cast<double>(i);
  return grid[i] + w * (grid[i + 1] - grid[i]);
}
}  // namespace

Vec2 Tremor::offset(double t_s) const { return sample_grid(offsets_, t_s, Vec2{}); }

double Tremor::frequency(double t_s) const {
  if (frequencies_.empty() || !(t_s >= 0.0)) return 0.0;
  const auto i = std::min(static_cast<std::size_t>(t_s * kGridHz), frequencies_.size() - 1);
  return frequencies_[i];
}

}  // namespace calmhand::synthetic_hand
