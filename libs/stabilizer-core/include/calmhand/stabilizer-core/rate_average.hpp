#pragma once
// The sample-rate estimate of the median stages: an exponential average with
// factor 0.05 and a hysteresis on the rate in use, which the stage applies.

#include "calmhand/stabilizer-core/median_variants.hpp"

namespace calmhand::stabilizer {

class RateAverage {
 public:
  explicit RateAverage(bool from_mean_interval = false) noexcept : from_mean_interval_(from_mean_interval) {}

  // Feeds one interval; returns the averaged rate (Hz).
  double feed(double dt) noexcept {
    if (from_mean_interval_) {
      mean_interval_ = primed_ ? mean_interval_ + 0.05 * (dt - mean_interval_) : dt;
      averaged_ = 1.0 / mean_interval_;
    } else {
      const double rate = 1.0 / dt;
      averaged_ = primed_ ? averaged_ + 0.05 * (rate - averaged_) : rate;
    }
    primed_ = true;
    return averaged_;
  }

  bool primed() const noexcept { return primed_; }
  double averaged() const noexcept { return averaged_; }

 private:
  bool from_mean_interval_;
  bool primed_ = false;
  double averaged_ = 0.0;
  double mean_interval_ = 0.0;
};

}  // namespace calmhand::stabilizer
