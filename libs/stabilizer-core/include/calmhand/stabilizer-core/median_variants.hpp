#pragma once
// Alternative behaviours of the median stages, kept as plain switches in the
// stage's configuration so that each form can be measured against the
// original one. All false is the original form; the engine's presets pick
// their own defaults (see engine_variants.hpp).

namespace calmhand::stabilizer {

// The floor of velocity_interval_floor, as a share of the interval in use.
// Measured under rough timing: a quarter, a half and the whole interval give
// about the same steps and lag; a half keeps every regular interval (5 %
// jitter, even 3 ms after 11 ms) as measured.
inline constexpr double kVelocityIntervalFloorShare = 0.5;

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
  // Both stages take the pointer velocity (and the spectral median its band
  // energies, voluntary share and smoothed speed) over the measured interval,
  // never less than half the interval of the rate in use. The host hands
  // moves that arrive together (held back by a busy machine, or in the same
  // microsecond) an interval of 0.1 ms: over that the step since the move
  // before reads as a tremor-band velocity of thousands of pixels per second
  // (written spectral median: the voluntary share collapses, the window
  // jumps to 0.3 s and the output steps back against the hand, lags it by a
  // hundred pixels and then jumps to catch up). Over the interval in use
  // instead (written steady median) every irregular interval reads as
  // tremor-band velocity, so the gate smooths a tremor-free reach and steps
  // back against it.
  bool velocity_interval_floor = false;
  // When the steady median's hand stops being still (it moves 1.5 px from
  // the stillness anchor), the share of the smoothing that the stillness
  // fade had taken out comes back over the fade's own length instead of in
  // one event. Otherwise the output, which the fade had brought onto the
  // resting hand, flies back to the lagging smoothed position at once: away
  // from a hand that barely moved, by up to the whole lag (tens of pixels for
  // steady_strong after a reach). (Measured: not used, see
  // engine_variants.hpp.)
  bool still_fade_release = false;
  // While the steady median's slow gate is nearly shut (at most 0.02) its
  // low-pass restarts from the median on every step, instead of trailing
  // the hand by its whole time constant through a tremor-free reach; when
  // the gate opens on arrival the output then starts from where the hand
  // is, not from where it was a third of a second before.
  bool low_pass_follows_shut_gate = false;
  // The spectral median's window takes in at most the newest sample per
  // event: it shrinks at once when the voluntary share rises, but never
  // reaches back to samples it has already let go. Otherwise a voluntary
  // share that dips during a fast reach (its onset reads as tremor-band
  // energy, and moves that arrive after a long gap are far apart) grows the
  // window by several samples in one event, and on a hand moving one way the
  // median of a longer window is an older position: the output steps back
  // against the hand (by up to 125 px at 1000 Hz with rough timing), falls
  // behind and then leaps to catch up.
  bool window_grows_by_newest = false;
  // While the steady median's stillness fade takes smoothing out, its
  // low-pass is pulled onto the median by the same share, as the bypass
  // at the fade's end would restart it. Otherwise the low-pass still trails
  // where the hand was during the reach before the rest, and a hand that
  // moves on before the bypass (the fade drops back to 0 in one event)
  // gets the whole stale offset back at once: the output steps back
  // against a hand starting its next reach (by up to 24 px for
  // steady_strong).
  bool low_pass_follows_still_fade = false;
  // When the steady median's slow gate opens further, its low-pass is
  // moved towards the input so that the output keeps the offset from the
  // input that it had; the gate's rise alone never moves the output.
  // Otherwise a gate that opens while the low-pass trails a fast reach by
  // hundreds of pixels (moves after a long gap, or the reach's own onset,
  // read as tremor-band energy) blends in that much more of the stale
  // position: the output steps back against the hand (by up to 29 px for
  // steady_strong with rough timing) and leaps when the gate shuts again.
  bool gate_rise_keeps_offset = false;
  friend bool operator==(const MedianVariants&, const MedianVariants&) = default;
};

}  // namespace calmhand::stabilizer
