#include "calmhand/stabilizer-core/bmflc.hpp"

#include <algorithm>
#include <cmath>

#include "calmhand/stabilizer-core/numeric.hpp"

namespace calmhand::stabilizer {
namespace {

constexpr double kHoldEpsilon = 1e-12;
constexpr double kWeightFloor = 1e-12;
constexpr std::uint64_t kSymmetrizeEvery = 64;

// Moves gain towards target by at most rate * dt, landing on it exactly when
// it is within that step.
double approach(double gain, double target, double fall_rate, double rise_rate, double dt) noexcept {
  const double step = (target < gain ? fall_rate : rise_rate) * dt;
  if (std::abs(target - gain) <= step) return target;
  return target < gain ? gain - step : gain + step;
}

}  // namespace

BmflcFilter::BmflcFilter(BmflcConfig config) noexcept : config_(config) {
  for (std::size_t i = 0; i < kFrequencies; ++i) {
    frequencies_[i] = config_.band_low_hz + static_cast<double>(i) * config_.band_step_hz;
  }
  reset();
}

void BmflcFilter::reset() noexcept {
  phases_.fill(0.0);
  regressor_.fill(0.0);
  for (std::size_t i = 0; i < kFrequencies; ++i) {
    mask_[i] = frequencies_[i] >= config_.cancel_low_hz - 1e-9 ? 1.0 : 0.0;
  }
  for (auto& w : weights_) w.fill(0.0);
  covariance_.fill(0.0);
  for (std::size_t j = 0; j < kWeights; ++j) covariance_[j * kWeights + j] = config_.initial_covariance;
  s_.fill(0.0);
  k_.fill(0.0);
  for (auto& c : slow_) c = LowPassCascade{};
  for (auto& c : trend_) c = LowPassCascade{};
  previous_slow_ = previous_trend_ = previous_trend_velocity_ = Vec2{};
  hold_timer_ = 0.0;
  speed_gain_ = hold_gain_ = 1.0;
  residual_ = Vec2{};
  counter_ = 0;
  primed_ = false;
  adapted_ = false;
}

BmflcFilter::Estimate BmflcFilter::estimate(int axis) const noexcept {
  const Vector& w = weights_[axis];
  Estimate e;
  for (std::size_t i = 0; i < kFrequencies; ++i) {
    const double c = w[2 * i] * regressor_[2 * i] + w[2 * i + 1] * regressor_[2 * i + 1];
    e.masked += mask_[i] * c;
    e.full += c;
  }
  return e;
}

// One recursive-least-squares update of both axes against the shared
// covariance: the gain k comes from the covariance before the update, exactly
// as two separate per-axis updates would compute it.
void BmflcFilter::update_weights(Vec2 desired, double lambda, bool symmetrize) noexcept {
  constexpr std::size_t n = kWeights;
  // s = P r. Element (j, l) sits at l * n + j, so the inner loop runs over
  // contiguous memory with 34 independent sums; each s(j) still adds its
  // terms in the order l = 0, 1, ..., exactly as a row-by-row loop would.
  // The sums gather in a local vector: the compiler cannot tell that the
  // member s_ does not alias the matrix and would keep the loop scalar.
  const Matrix& p = covariance_;
  Vector sums{};
  for (std::size_t l = 0; l < n; ++l) {
    const double rl = regressor_[l];
    for (std::size_t j = 0; j < n; ++j) sums[j] += p[l * n + j] * rl;
  }
  s_ = sums;
  double q = 0.0;
  for (std::size_t j = 0; j < n; ++j) q += regressor_[j] * s_[j];
  const double denominator = lambda + q;
  for (std::size_t j = 0; j < n; ++j) k_[j] = s_[j] / denominator;

  const double d[2] = {desired.x, desired.y};
  for (int axis = 0; axis < 2; ++axis) {
    Vector& w = weights_[axis];
    double prediction = 0.0;
    for (std::size_t j = 0; j < n; ++j) prediction += w[j] * regressor_[j];
    const double error = d[axis] - prediction;
    for (std::size_t j = 0; j < n; ++j) w[j] += k_[j] * error;
  }

  Matrix& pm = covariance_;
  // Local copies tell the compiler that the gain cannot alias the matrix,
  // which lets it vectorise the update.
  // One reciprocal instead of 1156 divisions: the division was most of the
  // canceller's cost, and the product differs from the quotient by at most
  // one rounding per element and step (results within 1e-12 relative).
  const Vector k = k_;
  const Vector s = s_;
  const double inverse_lambda = 1.0 / lambda;
  for (std::size_t l = 0; l < n; ++l) {
    const double sl = s[l];
    double* column = &pm[l * n];
    for (std::size_t j = 0; j < n; ++j) column[j] = (column[j] - k[j] * sl) * inverse_lambda;
  }
  double trace = 0.0;
  for (std::size_t j = 0; j < n; ++j) {
    pm[j * n + j] += config_.covariance_load;
    trace += pm[j * n + j];
  }
  if (trace > config_.covariance_trace_cap) {
    const double scale = config_.covariance_trace_cap / trace;
    for (double& v : pm) v *= scale;
  }
  if (symmetrize) {
    for (std::size_t j = 0; j < n; ++j) {
      for (std::size_t l = j + 1; l < n; ++l) {
        const double mean = (pm[j * n + l] + pm[l * n + j]) / 2.0;
        pm[j * n + l] = pm[l * n + j] = mean;
      }
    }
  }
  for (auto& w : weights_) {
    for (double& v : w) {
      if (std::abs(v) < kWeightFloor) v = 0.0;
    }
  }
}

Vec2 BmflcFilter::step(Vec2 raw, double dt) noexcept {
  const double raw_axis[2] = {raw.x, raw.y};
  if (!primed_) {
    primed_ = true;
    for (int a = 0; a < 2; ++a) {
      slow_[a].prime(raw_axis[a]);
      trend_[a].prime(raw_axis[a]);
    }
    previous_slow_ = previous_trend_ = raw;
    previous_trend_velocity_ = Vec2{};
    residual_ = raw;
    adapted_ = false;
    return raw;
  }

  for (std::size_t i = 0; i < kFrequencies; ++i) {
    double phi = std::fmod(phases_[i] + kTwoPi * frequencies_[i] * dt, kTwoPi);
    if (phi < 0.0) phi += kTwoPi;
    phases_[i] = phi;
    regressor_[2 * i] = std::cos(phi);
    regressor_[2 * i + 1] = std::sin(phi);
  }

  const double alpha = smoothing_factor(config_.slow_cutoff_hz, dt);
  const Vec2 slow{slow_[0].step(raw.x, alpha), slow_[1].step(raw.y, alpha)};
  const Vec2 residual{clamp_nan(raw.x - slow.x, -config_.residual_clamp_px, config_.residual_clamp_px),
                      clamp_nan(raw.y - slow.y, -config_.residual_clamp_px, config_.residual_clamp_px)};
  const Vec2 slow_velocity{(slow.x - previous_slow_.x) / dt, (slow.y - previous_slow_.y) / dt};
  const double speed = norm(slow_velocity);

  const Vec2 trend{trend_[0].step(slow.x, alpha), trend_[1].step(slow.y, alpha)};
  const Vec2 trend_velocity{(trend.x - previous_trend_.x) / dt, (trend.y - previous_trend_.y) / dt};
  const Vec2 trend_accel{(trend_velocity.x - previous_trend_velocity_.x) / dt,
                         (trend_velocity.y - previous_trend_velocity_.y) / dt};

  adapted_ = false;
  if (std::max(std::abs(residual.x), std::abs(residual.y)) > config_.max_residual_px ||
      norm(trend_accel) > config_.max_adapt_accel) {
    hold_timer_ = config_.hold_s;
  } else if (speed > config_.max_adapt_speed) {
    // too fast to tell tremor from intent
  } else if (hold_timer_ > kHoldEpsilon && speed > config_.full_gain_speed) {
    // still settling after an abrupt movement
  } else {
    const double lambda = std::exp(-dt / config_.forgetting_tau_s);
    update_weights(residual, lambda, counter_ % kSymmetrizeEvery == 0);
    adapted_ = true;
  }

  const Estimate ex = estimate(0);
  const Estimate ey = estimate(1);
  residual_ = Vec2{raw.x - ex.full, raw.y - ey.full};

  double speed_target = 0.0;
  if (speed <= config_.full_gain_speed) {
    speed_target = 1.0;
  } else if (speed >= config_.zero_gain_speed) {
    speed_target = 0.0;
  } else {
    speed_target = 1.0 - (speed - config_.full_gain_speed) / (config_.zero_gain_speed - config_.full_gain_speed);
  }
  const double hold_target = hold_timer_ > kHoldEpsilon ? 0.0 : 1.0;
  speed_gain_ = approach(speed_gain_, speed_target, config_.gain_fall_rate, config_.gain_rise_rate, dt);
  hold_gain_ = approach(hold_gain_, hold_target, config_.gain_fall_rate, config_.gain_rise_rate, dt);

  const double g = std::min(speed_gain_, hold_gain_);
  const Vec2 out{raw.x - g * clamp_nan(ex.masked, -config_.max_residual_px, config_.max_residual_px),
                 raw.y - g * clamp_nan(ey.masked, -config_.max_residual_px, config_.max_residual_px)};

  previous_slow_ = slow;
  previous_trend_ = trend;
  previous_trend_velocity_ = trend_velocity;
  hold_timer_ = std::max(0.0, hold_timer_ - dt);
  counter_ += 1;
  return out;
}

}  // namespace calmhand::stabilizer
