/*
 * Smooths a stream of positions in three ways: a One Euro filter, a one-pole low-pass and a moving
 * median. The two low-pass filters share one helper for their blend factor, and they restart from
 * the incoming sample on the first step or when the time step is not positive. The median keeps
 * recent samples in a ring buffer, stamped with a clock that sums the time steps.
 */
#include "calmhand/quality-harness/baselines.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace calmhand::quality_harness {

namespace {
// Blend factor of a one-pole low-pass; dt must be above 0. At 1 Hz and 8 ms, tau is 0.159 s and
// the factor about 0.048.
double smoothing(double cutoff_hz, double dt) {
  const double tau = 1.0 / (2.0 * std::numbers::pi * cutoff_hz);
  return 1.0 / (1.0 + tau / dt);
}
}  // namespace

OneEuroBaseline::OneEuroBaseline(double min_cutoff_hz, double beta, double d_cutoff_hz)
    : min_cutoff_(min_cutoff_hz), beta_(beta), d_cutoff_(d_cutoff_hz) {}

double OneEuroBaseline::filter_axis(Axis& a, double v, double dt) const {
  const double raw_derivative = (v - a.previous) / dt;
  const double ad = smoothing(d_cutoff_, dt);
  a.derivative += ad * (raw_derivative - a.derivative);
  // Faster motion raises the cutoff, trading smoothing for less lag.
  const double cutoff = min_cutoff_ + beta_ * std::fabs(a.derivative);
  a.value += smoothing(cutoff, dt) * (v - a.value);
  a.previous = v;
  return a.value;
}

Position OneEuroBaseline::step(double x, double y, double dt) {
  if (!primed_ || !(dt > 0.0)) {
    ax_ = {x, 0.0, x};
    ay_ = {y, 0.0, y};
    primed_ = true;
    return {x, y};
  }
  return {filter_axis(ax_, x, dt), filter_axis(ay_, y, dt)};
}

OnePoleBaseline::OnePoleBaseline(double cutoff_hz) : cutoff_(cutoff_hz) {}

Position OnePoleBaseline::step(double x, double y, double dt) {
  if (!primed_ || !(dt > 0.0)) {
    state_ = {x, y};
    primed_ = true;
    return state_;
  }
  const double a = smoothing(cutoff_, dt);
  state_.x += a * (x - state_.x);
  state_.y += a * (y - state_.y);
  return state_;
}

MovingMedianBaseline::MovingMedianBaseline(double window_s, std::size_t capacity)
    : window_(window_s),
      capacity_(std::max<std::size_t>(capacity, 1)),
      times_(capacity_),
      xs_(capacity_),
      ys_(capacity_) {
  scratch_.reserve(capacity_);
}

// Old values stay in the ring; head_ and size_ alone decide what is read.
void MovingMedianBaseline::reset() {
  head_ = 0;
  size_ = 0;
  now_ = 0.0;
}

Position MovingMedianBaseline::step(double x, double y, double dt) {
  now_ += std::max(dt, 0.0);
  if (size_ == capacity_) {  // full: drop the oldest
    head_ = (head_ + 1) % capacity_;
    --size_;
  }
  const std::size_t tail = (head_ + size_) % capacity_;
  times_[tail] = now_;
  xs_[tail] = x;
  ys_[tail] = y;
  ++size_;
  // Drop what left the window; the newest sample always stays.
  while (size_ > 1 && now_ - times_[head_] >= window_) {
    head_ = (head_ + 1) % capacity_;
    --size_;
  }
  auto median_of = [&](const std::vector<double>& ring) {
    scratch_.clear();
    for (std::size_t i = 0; i < size_; ++i) scratch_.push_back(ring[(head_ + i) % capacity_]);
    // An even count yields the upper middle value: 1, 2, 3, 4 gives 3.
    auto mid = scratch_.begin() + static_cast<std::ptrdiff_t>(size_ / 2);
    std::nth_element(scratch_.begin(), mid, scratch_.end());
    return *mid;
  };
  return {median_of(xs_), median_of(ys_)};
}

}  // namespace calmhand::quality_harness
