#pragma once
// Alternative behaviours of the median stages, kept as plain switches in the
// stage's configuration so that each form can be measured against the
// original one. All false is the original form; the engine's presets pick
// their own defaults (see engine_variants.hpp).

namespace calmhand::stabilizer {

struct MedianVariants {
  // The steady median's snap bypass to the raw position applies only when
  // its previous output is already within the snap distance of the input,
  // so the end of a reach never jumps. (Measured: the smoothing state goes
  // stale during the reach and the output creeps afterwards; not used.)
  bool snap_requires_near_output = false;
  // The sample-rate estimate of both median stages averages the interval and
  // inverts it, instead of averaging 1 / dt: after a stall the host delivers
  // a few intervals of 0.1 ms, whose 1 / dt of 10 kHz dominates an average
  // of rates and makes every time constant of the stage far too long.
  bool rate_from_mean_interval = false;
  // When the steady median's bypass hands back the raw position while its
  // output still lags the input (the fast gate closes during a tremor-free
  // reach while the slow gate still blends in the smoothed position), the
  // output does not step onto the input in one event: the offset it had from
  // the input fades linearly to zero over a short fixed time. The median and
  // its low-pass restart from the raw position as in the original form.
  bool snap_cross_fade = false;
  friend bool operator==(const MedianVariants&, const MedianVariants&) = default;
};

}  // namespace calmhand::stabilizer
