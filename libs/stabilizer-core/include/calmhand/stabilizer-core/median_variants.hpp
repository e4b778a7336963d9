#pragma once
// Alternative behaviours of the median stages, kept as plain switches in the
// stage's configuration so that both forms can be measured side by side.

namespace calmhand::stabilizer {

struct MedianVariants {
  // The steady median's snap bypass to the raw position applies only when
  // its previous output is already within the snap distance of the input,
  // so the end of a reach never jumps.
  bool snap_requires_near_output = false;
  // The sample-rate estimate of both median stages averages the interval and
  // inverts it, instead of averaging 1 / dt (which a few very short
  // intervals dominate).
  bool rate_from_mean_interval = false;
  friend bool operator==(const MedianVariants&, const MedianVariants&) = default;
};

}  // namespace calmhand::stabilizer
