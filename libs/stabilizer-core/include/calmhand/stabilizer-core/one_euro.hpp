#pragma once
// The speed-adaptive low-pass of the One Euro filter on both axes. It is the
// whole stabiliser of the One Euro presets and, with beta 0, the final plain
// low-pass of the steady median stage.

#include "calmhand/stabilizer-core/vec2.hpp"

namespace calmhand::stabilizer {

struct OneEuroParams {
  double min_cutoff_hz = 1.0;
  double beta = 0.0;       // Hz per pixel/s of filtered speed
  double d_cutoff_hz = 1.0;
  friend bool operator==(const OneEuroParams&, const OneEuroParams&) = default;
};

class OneEuroFilter {
 public:
  struct Axis {
    double previous_raw = 0.0;
    bool has_previous_raw = false;
    double filtered = 0.0;
    bool has_filtered = false;
    double derivative = 0.0;  // filtered, pixels per second
    bool has_derivative = false;
  };

  explicit OneEuroFilter(OneEuroParams params) noexcept : params_(params) {}

  // One sample; the first after construction or reset (or any with dt <= 0)
  // primes the filter at p and returns p unchanged.
  Vec2 step(Vec2 p, double dt) noexcept;
  // Forgets everything.
  void reset() noexcept;
  // Moves the filtered value of each axis that has one the given share of
  // the way towards `target` (0 keeps it, 1 puts it on the target).
  void pull_towards(Vec2 target, double share) noexcept;

  const OneEuroParams& params() const noexcept { return params_; }
  bool initialised() const noexcept { return initialised_; }
  const Axis& axis_x() const noexcept { return x_; }
  const Axis& axis_y() const noexcept { return y_; }

 private:
  double step_axis(Axis& a, double v, double dt) const noexcept;

  OneEuroParams params_;
  Axis x_;
  Axis y_;
  bool initialised_ = false;
};

}  // namespace calmhand::stabilizer
