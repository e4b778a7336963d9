#include "calmhand/stabilizer-core/frequency_median.hpp"

#include <algorithm>
#include <cmath>

#include "calmhand/stabilizer-core/numeric.hpp"

namespace calmhand::stabilizer {

SpectralMedian::SpectralMedian(SpectralMedianParams params, MedianVariants variants)
    : params_(params),
      interval_floor_(variants.velocity_interval_floor),
      grow_by_newest_(variants.window_grows_by_newest),
      median_(params.max_window_s, params.median_capacity), rate_(variants.rate_from_mean_interval) {}

void SpectralMedian::recompute(double averaged_rate) noexcept {
  const double r = at_least(averaged_rate, 1.0);
  // Butterworth sections (Q = 1 / sqrt 2) at the corner clamped below Nyquist.
  const auto design = [r](double corner_hz, bool high_pass, Biquad& out) {
    const double corner = at_least(at_most(corner_hz, 0.45 * r), 0.1);
    const double w0 = kTwoPi * corner / r;
    const double c = std::cos(w0);
    const double alpha = std::sin(w0) / std::sqrt(2.0);
    const double a0 = 1.0 + alpha;
    if (high_pass) {
      out.b0 = out.b2 = (1.0 + c) / 2.0 / a0;
      out.b1 = -(1.0 + c) / a0;
    } else {
      out.b0 = out.b2 = (1.0 - c) / 2.0 / a0;
      out.b1 = (1.0 - c) / a0;
    }
    out.a1 = -2.0 * c / a0;
    out.a2 = (1.0 - alpha) / a0;
  };
  for (auto& section : low_) design(params_.low_cutoff_hz, false, section);
  for (auto& section : high_) design(params_.high_cutoff_hz, true, section);
  coefficient_rate_ = r;
}

Vec2 SpectralMedian::step(Vec2 p, double dt) noexcept {
  const double rate = 1.0 / dt;
  if (std::isinf(rate)) return p;

  if (!rate_.primed()) {
    recompute(rate_.feed(dt));
  } else {
    const double averaged = rate_.feed(dt);
    if (std::abs(averaged - coefficient_rate_) > 0.1 * at_least(coefficient_rate_, 1.0)) recompute(averaged);
  }

  // Velocity and energies run on the measured interval; the window and the
  // output low-pass below run on the interval of the rate in use. With the
  // interval floor, a move that comes less than half the interval in use
  // after the one before counts as that half (see MedianVariants).
  const double h = 1.0 / coefficient_rate_;
  if (interval_floor_) dt = at_least(dt, kVelocityIntervalFloorShare * h);
  const Vec2 v = previous_ ? Vec2{(p.x - previous_->x) / dt, (p.y - previous_->y) / dt} : Vec2{};
  previous_ = p;

  const double lx = low_[1].step(low_[0].step(v.x));
  const double ly = low_[3].step(low_[2].step(v.y));
  const double hx = high_[1].step(high_[0].step(v.x));
  const double hy = high_[3].step(high_[2].step(v.y));

  const double k_energy = 1.0 - std::exp(-dt / params_.energy_tau_s);
  e_low_ += k_energy * (lx * lx + ly * ly - e_low_);
  e_high_ += k_energy * (hx * hx + hy * hy - e_high_);

  const double ratio = (e_low_ + params_.low_energy_floor) /
                       (e_low_ + e_high_ + params_.low_energy_floor + params_.ratio_epsilon);
  const double tau = ratio <= rho_ ? params_.ratio_fall_tau_s : params_.ratio_rise_tau_s;
  rho_ += (1.0 - std::exp(-dt / tau)) * (ratio - rho_);

  speed_ += dt / (1.0 / (kTwoPi * params_.low_cutoff_hz) + dt) * (norm(v) - speed_);

  const double c = clamp_nan(rho_, 0.0, 1.0);

  double window = params_.min_window_s +
                  (params_.max_window_s - params_.min_window_s) * std::pow(1.0 - c, params_.window_exponent);
  if (window < 0.0) window = 0.0;
  std::uint64_t n = window_sample_count(window, h);
  // With the growth limit the window is at most the last one plus the new
  // sample (after a reset or a clear the last one is 0 samples).
  if (grow_by_newest_) n = std::min<std::uint64_t>(n, median_.fill() == 0 ? 1 : median_.last_count() + 1);
  const Vec2 m = median_.push_count(p, n);

  if (!output_) {
    output_ = m;
  } else {
    const double corner =
        at_least(c * (params_.out_speed_gain * speed_ + params_.out_cutoff_span_hz) + params_.out_min_cutoff_hz, 0.001);
    last_corner_ = corner;
    const double alpha = h / (1.0 / (kTwoPi * corner) + h);
    *output_ = *output_ + alpha * (m - *output_);
  }
  return *output_;
}

void SpectralMedian::reset() noexcept {
  previous_.reset();
  output_.reset();
  for (auto& section : low_) section.clear_history();
  for (auto& section : high_) section.clear_history();
  e_low_ = e_high_ = 0.0;
  rho_ = 0.0;
  speed_ = 0.0;
  median_.clear();
  last_corner_ = 0.0;
}

}  // namespace calmhand::stabilizer
