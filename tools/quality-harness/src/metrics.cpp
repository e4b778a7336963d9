/*
 * Scores a recorded trace, the raw and the filtered positions over time, against the path the hand
 * meant to follow. The spectral scores take the error from that path, resample it to an even grid
 * and sum its power in a frequency band. The others walk the samples directly and find a reach or
 * press in the trace by binary search on its time, so the times must ascend and the trace's
 * position and button arrays must run parallel to them. The functions keep no state between calls
 * and can run in any order.
 */
#include "calmhand/quality-harness/metrics.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <numbers>

namespace calmhand::quality_harness {

namespace {

// Marks a score that could not be measured, so that it cannot be mistaken for a real zero.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// band_power resamples to this rate and welch_band_power derives its bin width from it, so the two
// must agree.
constexpr double kGridHz = 512.0;
constexpr std::size_t kSegment = 1024;  // 2 s, 0.5 Hz per bin

// In-place radix-2 FFT; the size is a power of two.
void fft(std::vector<std::complex<double>>& a) {
  const std::size_t n = a.size();
  // Bit-reversal reordering: j follows i with its bits reversed (for n = 8, i = 1 gives j = 4 and
  // i = 3 gives j = 6). Swapping when i < j exchanges a pair once; without that test the second
  // visit would undo it.
  for (std::size_t i = 1, j = 0; i < n; ++i) {
    std::size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  // Butterflies merge neighbouring transforms of length len / 2 into one of length len, until a
  // single transform covers the whole array.
  for (std::size_t len = 2; len <= n; len <<= 1) {
    const double angle = -2.0 * std::numbers::pi / static_cast<double>(len);
    const std::complex<double> step(std::cos(angle), std::sin(angle));
    for (std::size_t i = 0; i < n; i += len) {
      std::complex<double> w(1.0, 0.0);
      for (std::size_t k = 0; k < len / 2; ++k) {
        const std::complex<double> u = a[i + k];
        const std::complex<double> v = a[i + k + len / 2] * w;
        a[i + k] = u + v;
        a[i + k + len / 2] = u - v;
        w *= step;
      }
    }
  }
}

// Welch band power of one uniformly sampled axis.
double welch_band_power(const std::vector<double>& x, double low_hz, double high_hz) {
  // Less than one full segment, 2 s of signal, gives no estimate.
  if (x.size() < kSegment) return kNaN;
  // Segments overlap by half, so 1536 samples give two segments; a tail too short for another full
  // segment is not used.
  const std::size_t hop = kSegment / 2;
  std::vector<double> window(kSegment);
  double window_power = 0.0;
  for (std::size_t n = 0; n < kSegment; ++n) {
    // A Hann window, which limits leakage from strong frequencies outside the band. Its summed
    // squares are kept to undo the power it takes away.
    window[n] = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(n) /
                                     static_cast<double>(kSegment));
    window_power += window[n] * window[n];
  }
  const double bin_hz = kGridHz / static_cast<double>(kSegment);
  std::vector<std::complex<double>> buf(kSegment);
  double total = 0.0;
  std::size_t segments = 0;
  for (std::size_t start = 0; start + kSegment <= x.size(); start += hop) {
    // Least-squares line through the segment, removed before windowing so a
    // slow drift does not leak into the band.
    double sum_n = 0.0, sum_x = 0.0, sum_nn = 0.0, sum_nx = 0.0;
    for (std::size_t n = 0; n < kSegment; ++n) {
      const auto fn = static_cast<double>(n);
      sum_n += fn;
      sum_x += x[start + n];
      sum_nn += fn * fn;
      sum_nx += fn * x[start + n];
    }
    const auto count = static_cast<double>(kSegment);
    const double slope = (count * sum_nx - sum_n * sum_x) / (count * sum_nn - sum_n * sum_n);
    const double offset = (sum_x - slope * sum_n) / count;
    for (std::size_t n = 0; n < kSegment; ++n) {
      const double detrended = x[start + n] - (offset + slope * static_cast<double>(n));
      buf[n] = {detrended * window[n], 0.0};
    }
    fft(buf);
    double band = 0.0;
    // Bin 0, the mean, is left out, and so is the upper half, which mirrors the lower one for a
    // real signal. Both band edges are inclusive: 4.5 Hz is bin 9.
    for (std::size_t k = 1; k < kSegment / 2; ++k) {
      const double f = static_cast<double>(k) * bin_hz;
      if (f >= low_hz && f <= high_hz) band += std::norm(buf[k]);
    }
    // The 2 restores the mirrored half of the spectrum. With this scaling the result is a mean
    // square: a sine of amplitude 3 px well inside the band reads about 4.5 px².
    total += 2.0 * band / (count * window_power);
    ++segments;
  }
  return total / static_cast<double>(segments);
}

// Index of the first sample not earlier than `time`, or t.size() when there is none; callers must
// check for that before indexing.
std::size_t first_at_or_after(std::span<const double> t, double time) {
  return static_cast<std::size_t>(std::lower_bound(t.begin(), t.end(), time) - t.begin());
}

}  // namespace

void Trace::reserve(std::size_t n) {
  t_s.reserve(n);
  raw.reserve(n);
  out.reserve(n);
  voluntary.reserve(n);
  buttons.reserve(n);
  press_shift_px.reserve(n);
}

double band_power(std::span<const double> t_s, std::span<const Vec2> signal, double low_hz,
                  double high_hz, double skip_s) {
  if (t_s.size() < 2 || t_s.size() != signal.size()) return kNaN;
  const double start = t_s.front() + skip_s;
  const double end = t_s.back();
  std::vector<double> gx;
  std::vector<double> gy;
  std::size_t i = 0;
  // The time is computed from the sample count instead of by adding steps, so rounding errors do
  // not build up over a long trace.
  for (double t = start; t <= end; t = start + static_cast<double>(gx.size()) / kGridHz) {
    while (i + 1 < t_s.size() && t_s[i + 1] < t) ++i;
    if (i + 1 >= t_s.size()) break;
    const double span = t_s[i + 1] - t_s[i];
    // Two samples with the same time would divide by zero; the later one is taken instead.
    const double w = span > 0.0 ? std::clamp((t - t_s[i]) / span, 0.0, 1.0) : 1.0;
    gx.push_back(signal[i].x + w * (signal[i + 1].x - signal[i].x));
    gy.push_back(signal[i].y + w * (signal[i + 1].y - signal[i].y));
  }
  // The axes are summed, so the result does not depend on the direction of the tremor. Both have
  // the same length, so a short signal makes the sum NaN.
  return welch_band_power(gx, low_hz, high_hz) + welch_band_power(gy, low_hz, high_hz);
}

// Subtracting the voluntary path first keeps intended movement out of the raw figure. On the
// output, any in-band distortion or lag of the movement counts along with the leftover tremor.
TremorPower tremor_power(const Trace& trace, double skip_s) {
  std::vector<Vec2> raw_error(trace.size());
  std::vector<Vec2> out_error(trace.size());
  for (std::size_t i = 0; i < trace.size(); ++i) {
    raw_error[i] = trace.raw[i] - trace.voluntary[i];
    out_error[i] = trace.out[i] - trace.voluntary[i];
  }
  return {band_power(trace.t_s, raw_error, kBandLowHz, kBandHighHz, skip_s),
          band_power(trace.t_s, out_error, kBandLowHz, kBandHighHz, skip_s)};
}

// A ratio of powers, not amplitudes: a tenth of the amplitude is a hundredth of the power, or 20
// dB before the cap. An output with more band power than the input gives a negative value.
double reduction_db(const TremorPower& p) {
  // An output with no tremor left at all (a median holding one pixel) would
  // read as infinitely good; it is shown as the cap instead.
  return std::min(kMaxReductionDb, 10.0 * std::log10(p.raw / p.out));
}

// Finds the delay that makes the path fit the output best in the least-squares sense: first in 5
// ms steps from 0 to 0.6 s, then in 0.1 ms steps around the best of those. A longer lag ends up
// near the upper limit.
double pursuit_lag_s(const Trace& trace, const synthetic_hand::VoluntaryPath& path, double skip_s) {
  const std::size_t first = first_at_or_after(trace.t_s, trace.t_s.empty() ? 0.0 : trace.t_s.front() + skip_s);
  if (first >= trace.size()) return kNaN;
  // Bounds the cost of each trial lag: 30,000 samples are read with a stride of 10, and fewer than
  // 6000 are all read.
  const std::size_t stride = std::max<std::size_t>(1, (trace.size() - first) / 3000);
  auto cost = [&](double lag) {
    double sum = 0.0;
    for (std::size_t i = first; i < trace.size(); i += stride) {
      const Vec2 d = trace.out[i] - path.position(trace.t_s[i] - lag);
      sum += d.x * d.x + d.y * d.y;
    }
    return sum;
  };
  auto best_on_grid = [&](double from, double to, double step) {
    double best = from;
    double best_cost = std::numeric_limits<double>::infinity();
    // The extra half step keeps the last grid point from being lost to rounding.
    for (double lag = from; lag <= to + step * 0.5; lag += step) {
      const double c = cost(lag);
      // On a tie the smaller lag stays.
      if (c < best_cost) {
        best_cost = c;
        best = lag;
      }
    }
    return best;
  };
  const double coarse = best_on_grid(0.0, 0.6, 0.005);
  return best_on_grid(std::max(0.0, coarse - 0.005), coarse + 0.005, 0.0001);
}

// Projects the output onto the straight line of each reach, from its start to the end of its
// dwell. Drags, reaches of zero length and those with fewer than three samples are skipped, so the
// scores need not line up with path.reaches().
std::vector<ReachScore> score_reaches(const Trace& trace, const synthetic_hand::VoluntaryPath& path) {
  std::vector<ReachScore> scores;
  for (const synthetic_hand::Reach& r : path.reaches()) {
    if (r.dragging) continue;
    const std::size_t begin = first_at_or_after(trace.t_s, r.start_s);
    const std::size_t end = first_at_or_after(trace.t_s, r.dwell_end_s);
    if (begin + 2 >= end) continue;
    const Vec2 span = r.to - r.from;
    const double distance = synthetic_hand::norm(span);
    if (distance <= 0.0) continue;
    const Vec2 u = (1.0 / distance) * span;
    ReachScore s;
    s.lag_50_s = kNaN;
    double furthest = -std::numeric_limits<double>::infinity();
    double prev_along = synthetic_hand::dot(trace.out[begin] - r.from, u);
    for (std::size_t i = begin; i < end; ++i) {
      const double along = synthetic_hand::dot(trace.out[i] - r.from, u);
      furthest = std::max(furthest, along);
      // Largest retreat from the furthest point so far: 50, 48, 52 px along the line gives 2.
      s.pullback_px = std::max(s.pullback_px, furthest - along);
      // The first crossing of the half-way point, interpolated between two samples: 40 px at 1.00
      // s and 60 px at 1.01 s on a 100 px reach give 1.005 s. It stays NaN if the output never
      // gets that far.
      if (std::isnan(s.lag_50_s) && along >= distance / 2 && i > begin) {
        const double w = along > prev_along ? (distance / 2 - prev_along) / (along - prev_along) : 1.0;
        const double t = trace.t_s[i - 1] + std::clamp(w, 0.0, 1.0) * (trace.t_s[i] - trace.t_s[i - 1]);
        // A minimum-jerk reach is symmetric and covers half its distance in half its time, so the
        // midpoint is the reference.
        s.lag_50_s = t - (r.start_s + (r.arrive_s - r.start_s) / 2);
      }
      prev_along = along;
    }
    s.overshoot_px = std::max(0.0, furthest - distance);
    const std::size_t arrive = first_at_or_after(trace.t_s, r.arrive_s);
    // Settling counts from the last sample outside the radius, so passing through the target
    // briefly does not count. SIZE_MAX means no sample was outside.
    std::size_t last_outside = SIZE_MAX;
    for (std::size_t i = arrive; i < end; ++i) {
      if (synthetic_hand::norm(trace.out[i] - r.to) > kSettleRadiusPx) last_outside = i;
    }
    if (last_outside == SIZE_MAX) {
      s.settle_s = 0.0;
      s.settled = true;
    } else if (last_outside + 1 < end) {
      s.settle_s = trace.t_s[last_outside + 1] - r.arrive_s;
      s.settled = true;
    } else {
      // Still outside at the last sample: the whole dwell time stands in for the settling time,
      // and `settled` tells the two cases apart.
      s.settle_s = r.dwell_end_s - r.arrive_s;
      s.settled = false;
    }
    s.jump_px = largest_jump_px(trace, begin, end);
    s.end_jump_px = largest_jump_px(trace, first_at_or_after(trace.t_s, r.arrive_s - 0.3), end);
    scores.push_back(s);
  }
  return scores;
}

// Measures how far an output step exceeds the raw step of the same sample, so fast hand motion
// alone is not a jump. The step into `first` counts too, and the result is never below 0.
double largest_jump_px(const Trace& trace, std::size_t first, std::size_t last) {
  last = std::min(last, trace.size());
  double largest = 0.0;
  for (std::size_t i = std::max<std::size_t>(first, 1); i < last; ++i) {
    const double out_step = synthetic_hand::norm(trace.out[i] - trace.out[i - 1]);
    const double raw_step = synthetic_hand::norm(trace.raw[i] - trace.raw[i - 1]);
    largest = std::max(largest, out_step - raw_step);
  }
  return largest;
}

std::vector<double> click_drifts_px(const Trace& trace, const synthetic_hand::VoluntaryPath& path) {
  std::vector<double> drifts;
  for (const synthetic_hand::Press& p : path.presses()) {
    // A press during which a dragging reach starts is meant to move, so its motion is not drift.
    const bool drag = std::any_of(path.reaches().begin(), path.reaches().end(), [&](const auto& r) {
      return r.dragging && r.start_s >= p.press_s && r.start_s < p.release_s;
    });
    if (drag) continue;
    std::size_t i = first_at_or_after(trace.t_s, p.press_s);
    while (i < trace.size() && (trace.buttons[i] & p.button) == 0 && trace.t_s[i] < p.release_s) ++i;
    // No sample shows the button down, as when a press falls between two samples: there is nothing
    // to measure.
    if (i >= trace.size() || (trace.buttons[i] & p.button) == 0) continue;
    const Vec2 anchor = trace.out[i];
    double drift = 0.0;
    for (; i < trace.size() && (trace.buttons[i] & p.button) != 0; ++i) {
      drift = std::max(drift, synthetic_hand::norm(trace.out[i] - anchor));
    }
    drifts.push_back(drift);
  }
  return drifts;
}

// Distance from the intended point at the first sample with the button down. Unlike
// click_drifts_px, this includes the presses that begin a drag.
std::vector<double> press_misses_px(const Trace& trace, const synthetic_hand::VoluntaryPath& path) {
  std::vector<double> misses;
  for (const synthetic_hand::Press& p : path.presses()) {
    std::size_t i = first_at_or_after(trace.t_s, p.press_s);
    while (i < trace.size() && (trace.buttons[i] & p.button) == 0 && trace.t_s[i] < p.release_s) ++i;
    if (i >= trace.size() || (trace.buttons[i] & p.button) == 0) continue;
    misses.push_back(synthetic_hand::norm(trace.out[i] - trace.voluntary[i]));
  }
  return misses;
}

double largest_free_jump_px(const Trace& trace) {
  double largest = 0.0;
  for (std::size_t i = 1; i < trace.size(); ++i) {
    // Both ends of the step must be free of buttons, which leaves out the steps into and out of a
    // press.
    if (trace.buttons[i] != 0 || trace.buttons[i - 1] != 0) continue;
    const double out_step = synthetic_hand::norm(trace.out[i] - trace.out[i - 1]);
    const double raw_step = synthetic_hand::norm(trace.raw[i] - trace.raw[i - 1]);
    largest = std::max(largest, out_step - raw_step);
  }
  return largest;
}

std::vector<PressScore> score_presses(const Trace& trace, const synthetic_hand::VoluntaryPath& path) {
  std::vector<PressScore> scores;
  for (const synthetic_hand::Press& p : path.presses()) {
    std::size_t i = first_at_or_after(trace.t_s, p.press_s);
    while (i < trace.size() && (trace.buttons[i] & p.button) == 0 && trace.t_s[i] < p.release_s) ++i;
    // The sample before the press is the reference below, so a press on the very first sample
    // cannot be scored.
    if (i == 0 || i >= trace.size() || (trace.buttons[i] & p.button) == 0) continue;
    PressScore s;
    // Drift is measured from the last position before the press, so a step made at the press
    // itself counts as drift, which click_drifts_px would not see.
    const Vec2 shown = trace.out[i - 1];
    const Vec2 raw_before = trace.raw[i - 1];
    if (i < trace.press_shift_px.size() && !std::isnan(trace.press_shift_px[i])) {
      s.step_px = trace.press_shift_px[i];
    }
    const Vec2 aim = path.position(trace.t_s[i]);
    s.inside = synthetic_hand::norm(trace.out[i] - aim) <= kTargetRadiusPx;
    s.raw_inside = synthetic_hand::norm(trace.raw[i] - aim) <= kTargetRadiusPx;
    for (; i < trace.size() && (trace.buttons[i] & p.button) != 0; ++i) {
      s.drift_px = std::max(s.drift_px, synthetic_hand::norm(trace.out[i] - shown));
      s.raw_drift_px = std::max(s.raw_drift_px, synthetic_hand::norm(trace.raw[i] - raw_before));
    }
    scores.push_back(s);
  }
  return scores;
}

WrongWay wrong_way_moves(const Trace& trace) {
  WrongWay w;
  for (std::size_t i = 1; i < trace.size(); ++i) {
    const Vec2 raw_step = trace.raw[i] - trace.raw[i - 1];
    const Vec2 out_step = trace.out[i] - trace.out[i - 1];
    const double raw_len = synthetic_hand::norm(raw_step);
    if (raw_len >= kForwardStepPx) {
      // The part of the output step that runs against the raw step: raw (4, 0) with output (-1, 2)
      // gives 1 px; a step along with the hand is negative.
      const double against = -synthetic_hand::dot(out_step, raw_step) / raw_len;
      w.backward_max_px = std::max(w.backward_max_px, against);
      if (against > kBackwardStepPx) ++w.backward;
    }
    if (raw_len <= kStillStepPx) {
      // While the raw position barely moves, the output should close in on it; a growing distance
      // means it drifts away.
      const double further = synthetic_hand::norm(trace.out[i] - trace.raw[i]) -
                             synthetic_hand::norm(trace.out[i - 1] - trace.raw[i - 1]);
      w.away_max_px = std::max(w.away_max_px, further);
      if (further > kAwayPx) ++w.away;
    }
  }
  return w;
}

FastReachScore score_fast_reaches(const Trace& trace, const synthetic_hand::VoluntaryPath& path) {
  FastReachScore f;
  for (std::size_t i = 3; i < trace.size(); ++i) {
    if (trace.buttons[i] != 0 || trace.buttons[i - 1] != 0) continue;
    // The hand's direction is taken over three steps, which is steadier than a single step of
    // whole pixels.
    const Vec2 run = trace.raw[i] - trace.raw[i - 3];
    const double len = synthetic_hand::norm(run);
    if (len < kHandRunPx) continue;
    const double against = -synthetic_hand::dot(trace.out[i] - trace.out[i - 1], run) / len;
    f.against_max_px = std::max(f.against_max_px, against);
    if (against > kAgainstPx) ++f.against;
  }
  for (const synthetic_hand::Reach& r : path.reaches()) {
    if (r.dragging) continue;
    const std::size_t stop = first_at_or_after(trace.t_s, r.arrive_s);
    const std::size_t end = first_at_or_after(trace.t_s, r.dwell_end_s);
    // Skipping here, before either push, keeps stop_lag_px and settle_s the same length.
    if (stop >= end) continue;
    f.stop_lag_px.push_back(synthetic_hand::norm(trace.out[stop] - r.to));
    double settle = kNaN;
    for (std::size_t i = stop; i < end; ++i) {
      // The first sample within the radius counts, even if the output leaves again, unlike the
      // settling time in score_reaches. NaN means it never got there.
      if (synthetic_hand::norm(trace.out[i] - r.to) <= kStoppedHandPx) {
        settle = std::max(0.0, trace.t_s[i] - r.arrive_s);
        break;
      }
    }
    f.settle_s.push_back(settle);
  }
  return f;
}

double Kept::percent() const { return voluntary_px > 0.0 ? 100.0 * along_px / voluntary_px : kNaN; }

// Adds up motion over back-to-back windows of at least 0.25 s, each starting on the sample that
// ended the last; an incomplete window at the end is dropped.
Kept intended_motion_kept(const Trace& trace, double skip_s) {
  Kept kept;
  if (trace.size() < 2) return kept;
  constexpr double kWindow_s = 0.25;
  std::size_t i = first_at_or_after(trace.t_s, trace.t_s.front() + skip_s);
  while (i < trace.size()) {
    const std::size_t j = first_at_or_after(trace.t_s, trace.t_s[i] + kWindow_s);
    if (j >= trace.size()) break;
    const Vec2 dv = trace.voluntary[j] - trace.voluntary[i];
    const double len = synthetic_hand::norm(dv);
    // Under 1 px the direction means little. Otherwise a voluntary move of (10, 0) with output (8,
    // 3) adds 8 to along_px and 10 to voluntary_px, or 80 percent.
    if (len >= 1.0) {
      kept.along_px += synthetic_hand::dot(trace.out[j] - trace.out[i], dv) / len;
      kept.voluntary_px += len;
    }
    i = j;
  }
  return kept;
}

}  // namespace calmhand::quality_harness
