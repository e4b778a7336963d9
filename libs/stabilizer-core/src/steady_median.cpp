#include "calmhand/stabilizer-core/steady_median.hpp"

#include <cmath>
#include <limits>

#include "calmhand/stabilizer-core/numeric.hpp"

namespace calmhand::stabilizer {
namespace {

constexpr double kVoluntaryCornerHz = 2.5;
constexpr double kTremorHighPassHz = 4.0;
constexpr double kTremorLowPassHz = 18.0;
constexpr double kEnergyTauS = 0.05;
constexpr double kFastGateTauS = 0.03;
constexpr double kSlowGateTauS = 0.15;
constexpr double kStillRadius2 = 2.25;  // 1.5 pixels
constexpr double kStillBypassS = 0.12;
constexpr double kStillFadeStartS = 0.06;
constexpr double kStillFadeLengthS = 0.06;
constexpr double kFastGateClosed = 0.1;
// Below this slow gate the low-pass restarts from the median each step
// (low_pass_follows_shut_gate). Measured under rough timing: 0.1 and 0.05
// let the restart itself jump (the output still blends in a tenth of the
// stale offset), 0.01 restarts too rarely on short reaches; at 0.02 no
// preset jumps further than before and steady_strong's presses land on
// target 61 to 68 times in 72 instead of 33 to 38.
constexpr double kShutGate = 0.02;
// Long enough that the largest offsets seen at the bypass (about 110 px at
// 1000 Hz) move about 2 px per event, short enough that the reach keeps most
// of the head start the bypass gives it and the fade is over long before a
// click after the reach (measured: 0.1 s and 0.2 s cost 6 to 30 ms more lag
// at half the reach for no smaller jump that matters).
constexpr double kCrossFadeS = 0.05;

}  // namespace

SteadyMedian::SteadyMedian(SteadyMedianParams params, MedianVariants variants)
    : params_(params),
      variants_(variants),
      median_(params.median_window_s, params.median_capacity),
      smooth_({params.smooth_min_cutoff_hz, params.smooth_beta, params.smooth_d_cutoff_hz}),
      rate_(variants.rate_from_mean_interval) {
  sections_[2].high_pass = true;
  sections_[3].high_pass = true;
}

void SteadyMedian::recompute(double r) noexcept {
  coefficient_rate_ = at_least(r, 1.0);
  const double h = 1.0 / coefficient_rate_;
  const auto coefficient = [&](double fc) {
    const double corner = at_least(at_most(fc, 0.45 * coefficient_rate_), 0.1);
    const double tau = 1.0 / (kTwoPi * corner);
    return tau / (h + tau);
  };
  const double a_low = coefficient(kVoluntaryCornerHz);
  const double a_high_pass = coefficient(kTremorHighPassHz);
  const double a_band_top = coefficient(kTremorLowPassHz);
  sections_[0].a = sections_[1].a = a_low;
  sections_[2].a = sections_[3].a = a_high_pass;
  sections_[4].a = sections_[5].a = a_band_top;
  k_energy_ = 1.0 - std::exp(-h / kEnergyTauS);
  k_fast_ = h / (h + kFastGateTauS);
  k_slow_ = h / (h + kSlowGateTauS);
}

Vec2 SteadyMedian::step(Vec2 p, double dt) noexcept {
  // Sample rate with hysteresis; from here on the stage works with the
  // interval of the rate in use, not with the measured dt.
  if (!rate_.primed()) {
    rate_in_use_ = rate_.feed(dt);
  } else {
    const double averaged = rate_.feed(dt);
    if (std::abs(averaged - rate_in_use_) > 0.1 * at_least(rate_in_use_, 1.0)) rate_in_use_ = averaged;
  }
  const double h = 1.0 / rate_in_use_;

  const double d2 = previous_input_ ? norm2(p - *previous_input_) : std::numeric_limits<double>::infinity();
  std::optional<Vec2> offset_before;
  if (previous_output_ && previous_input_) offset_before = *previous_output_ - *previous_input_;

  const double r = 1.0 / h;
  if (coefficient_rate_ <= 0.0 || std::abs(r - coefficient_rate_) > 0.1 * at_least(coefficient_rate_, 1.0)) {
    recompute(r);
  }

  // The written form takes the velocity over the interval in use; with the
  // interval floor over the measured one, never less than half of that.
  const double rv = variants_.velocity_interval_floor ? 1.0 / at_least(dt, kVelocityIntervalFloorShare * h) : r;
  const Vec2 v = previous_input_ ? rv * (p - *previous_input_) : Vec2{};
  const double ax = sections_[0].step(v.x);
  const double ay = sections_[1].step(v.y);
  const double bx = sections_[4].step(sections_[2].step(v.x));
  const double by = sections_[5].step(sections_[3].step(v.y));

  e_low_ += k_energy_ * (ax * ax + ay * ay - e_low_);
  e_band_ += k_energy_ * (bx * bx + by * by - e_band_);
  const double ratio = e_band_ / (e_low_ + e_band_ + params_.energy_floor);
  const double target = ramp(ratio, params_.ratio_low, params_.ratio_high);
  g_fast_ += k_fast_ * (target - g_fast_);
  const double g_slow_before = g_slow_;
  g_slow_ += k_slow_ * (target - g_slow_);

  previous_input_ = p;

  if (anchor_ && norm2(p - *anchor_) <= kStillRadius2) {
    still_time_ += h;
  } else {
    anchor_ = p;
    still_time_ = 0.0;
  }

  const double snap2 = params_.snap_px * params_.snap_px;
  bool tiny_step = d2 <= snap2 && g_fast_ <= kFastGateClosed;
  if (tiny_step && variants_.snap_requires_near_output) {
    tiny_step = previous_output_ && norm2(*previous_output_ - p) <= snap2;
  }
  if (still_time_ >= kStillBypassS || tiny_step) {
    median_.clear();
    smooth_.reset();
    if (variants_.snap_cross_fade) return cross_fade(p, true, offset_before, h);
    previous_output_ = p;
    return p;
  }

  const Vec2 m = median_.push(p, h);
  if (variants_.low_pass_follows_shut_gate && g_slow_ <= kShutGate) smooth_.reset();
  Vec2 f = smooth_.step(m, h);
  if (variants_.gate_rise_keeps_offset && g_slow_ > g_slow_before) {
    // g_slow (f - p) stays g_slow_before (f - p): the low-pass moves the
    // missing share of the way onto the input.
    const double keep = g_slow_before / g_slow_;
    smooth_.pull_towards(p, 1.0 - keep);
    f = p + keep * (f - p);
  }
  double s = smoothstep(clamp_nan((still_time_ - kStillFadeStartS) / kStillFadeLengthS, 0.0, 1.0));
  if (variants_.still_fade_release) s = at_least(s, still_fade_ - h / kStillFadeLengthS);
  still_fade_ = s;
  if (variants_.low_pass_follows_still_fade && s > 0.0) smooth_.pull_towards(m, s);
  const double g = (1.0 - s) * g_slow_;
  Vec2 out = p + g * (f - p);
  if (s > 0.0 && norm2(out - p) <= snap2) out = p;
  if (variants_.snap_cross_fade) return cross_fade(out, false, offset_before, h);
  previous_output_ = out;
  return out;
}

Vec2 SteadyMedian::cross_fade(Vec2 original, bool bypassed, std::optional<Vec2> offset_before,
                              double h) noexcept {
  // Entering the bypass: the output keeps the offset it had from the input
  // and sheds it evenly, so it never steps onto the input in one event.
  if (bypassed && !previous_bypassed_ && offset_before && norm2(*offset_before) > 0.0) {
    fade_start_offset_ = *offset_before;
    fade_left_s_ = kCrossFadeS;
  }
  previous_bypassed_ = bypassed;
  if (fade_left_s_ > 0.0) {
    fade_left_s_ = at_least(fade_left_s_ - h, 0.0);
    fade_offset_ = (fade_left_s_ / kCrossFadeS) * fade_start_offset_;
  }
  // Once the fade is over the output is the original one exactly.
  const Vec2 out = fade_left_s_ > 0.0 ? original + fade_offset_ : original;
  if (!(fade_left_s_ > 0.0)) fade_offset_ = Vec2{};
  previous_output_ = out;
  return out;
}

void SteadyMedian::reset() noexcept {
  median_.clear();
  smooth_.reset();
  previous_input_.reset();
  anchor_.reset();
  previous_output_.reset();
  previous_bypassed_ = false;
  fade_start_offset_ = fade_offset_ = Vec2{};
  fade_left_s_ = 0.0;
  still_fade_ = 0.0;
  for (auto& section : sections_) {
    section.previous_input = 0.0;
    section.output = 0.0;
  }
  e_low_ = e_band_ = 0.0;
  g_fast_ = g_slow_ = 0.0;
  still_time_ = 0.0;
}

}  // namespace calmhand::stabilizer
