/*
 * Low-passes each axis with a cutoff that, for a positive beta, rises with input speed: slow
 * motion is smoothed strongly, fast motion followed closely. The first step primes both axes,
 * later ones derive the cutoff from a smoothed derivative and blend the sample in. reset makes the
 * next step prime again.
 */
#include "calmhand/stabilizer-core/one_euro.hpp"

#include <cmath>

#include "calmhand/stabilizer-core/numeric.hpp"

namespace calmhand::stabilizer {
namespace {

// alpha(fc) = 1 / (1 + tau / dt), tau = 1 / (2 pi fc).
double alpha(double fc, double dt) noexcept {
  // With fc = 1 Hz and dt = 0.01 s, tau is about 0.159 s and alpha about 0.06.
  const double tau = 1.0 / (kTwoPi * fc);
  return 1.0 / (1.0 + tau / dt);
}

OneEuroFilter::Axis primed_axis(double v) noexcept {
  OneEuroFilter::Axis a;
  a.previous_raw = v;
  a.has_previous_raw = true;
  a.filtered = v;
  a.has_filtered = true;
  return a;  // derivative 0 and absent
}

}  // namespace

double OneEuroFilter::step_axis(Axis& a, double v, double dt) const noexcept {
  double cutoff = params_.min_cutoff_hz;
  // A NaN beta counts as adaptive, like any other non-zero value.
  if (params_.beta != 0.0) {
    const double raw_derivative = a.has_previous_raw ? (v - a.previous_raw) / dt : 0.0;
    if (a.has_derivative) {
      const double ad = alpha(params_.d_cutoff_hz, dt);
      a.derivative = ad * raw_derivative + (1.0 - ad) * a.derivative;
    } else {
      // The first derivative is taken unsmoothed, as there is no earlier one to blend with.
      a.derivative = raw_derivative;
      a.has_derivative = true;
    }
    cutoff = params_.min_cutoff_hz + params_.beta * std::abs(a.derivative);
  }
  if (a.has_filtered) {
    const double ac = alpha(cutoff, dt);
    a.filtered = (1.0 - ac) * a.filtered + ac * v;
  } else {
    a.filtered = v;
    a.has_filtered = true;
  }
  a.previous_raw = v;
  a.has_previous_raw = true;
  return a.filtered;
}

Vec2 OneEuroFilter::step(Vec2 p, double dt) noexcept {
  // A non-positive dt cannot give a derivative, so the filter restarts from this sample.
  if (dt <= 0.0 || !initialised_) {
    initialised_ = true;
    x_ = primed_axis(p.x);
    y_ = primed_axis(p.y);
    return p;
  }
  const double fx = step_axis(x_, p.x, dt);
  const double fy = step_axis(y_, p.y, dt);
  return {fx, fy};
}

void OneEuroFilter::pull_towards(Vec2 target, double share) noexcept {
  // Share 0 changes nothing, 1 lands on the target. The derivative state stays, so the next cutoff
  // is unaffected.
  if (x_.has_filtered) x_.filtered += share * (target.x - x_.filtered);
  if (y_.has_filtered) y_.filtered += share * (target.y - y_.filtered);
}

void OneEuroFilter::reset() noexcept {
  x_ = Axis{};
  y_ = Axis{};
  initialised_ = false;
}

}  // namespace calmhand::stabilizer
