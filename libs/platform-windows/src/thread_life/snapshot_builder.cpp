#include "calmhand/platform-windows/snapshot_builder.hpp"

#include <algorithm>

namespace calmhand::host {

namespace {

bool figures_allowed(HookLoopState& s, std::uint64_t now_ms) {
  if (s.mode != HostMode::armed || !s.events_flowing || !s.enabled || s.precision_hold) return false;
  if (s.steadiness.last_sample_ms.has_value()) {
    const std::uint64_t last = *s.steadiness.last_sample_ms;
    const std::uint64_t since = now_ms > last ? now_ms - last : 0;
    if (since >= kFiguresStaleAfterMs) return false;
  }
  return true;
}

}  // namespace

HostSnapshot snapshot_of(HookLoopState& s, const SnapshotInputs& in) {
  const auto [high_water, dropped] = in.queue_stats.value_or(std::pair<std::uint32_t, std::uint64_t>{0, 0});
  s.pump_high_water_max = std::max(s.pump_high_water_max, high_water);
  s.pump_dropped_max = std::max(s.pump_dropped_max, dropped);

  HostSnapshot out;
  if (figures_allowed(s, in.now_ms)) {
    const SteadinessFigures f = steadiness_figures({s.steadiness.energy_updates, s.steadiness.raw_tremor_energy,
                                                    s.steadiness.filtered_tremor_energy,
                                                    s.steadiness.raw_intent_energy,
                                                    s.steadiness.filtered_intent_energy});
    out.tremor_drop_db = f.tremor_drop_db;
    out.intent_gain = f.intent_gain;
    out.steadiness_pct = f.steadiness_pct;
    out.proves_steadiness = f.proves_steadiness;
  } else {
    s.steadiness.clear();
  }

  out.disarmed_reason = disarm_reason(s.mode);
  out.echo_mismatches = s.echo_mismatches;
  out.echo_starvations = s.echo_starvations;
  out.suspensions = s.suspensions;
  out.send_input_suspensions = s.send_input_suspensions;
  out.quit_hotkey = in.quit_hotkey;
  out.pause_hotkey = in.pause_hotkey;
  out.injects_issued = s.injects_issued;
  out.echoes_seen = s.echoes_seen;
  out.send_input_failures = in.send_input_failures;
  out.real_moves = s.real_moves;
  out.input_interval_us = SnapshotHistogram::from_counts(s.input_interval_hist.counts);
  out.processing_us = SnapshotHistogram::from_counts(s.processing_hist.counts);
  out.echo_us = SnapshotHistogram::from_counts(s.echo_latency_hist.counts);
  out.frames_over_5ms = s.slow_frames;
  out.dropped_observations = s.pump_dropped_max;
  out.inject_queue_drops = s.inject_drops_max;
  out.queue_high_water = s.pump_high_water_max;
  out.inject_queue_high_water = s.inject_high_water_max;
  out.send_input_last_error = in.send_input_last_error;
  out.armed = s.mode == HostMode::armed && s.events_flowing;
  out.enabled = s.enabled;
  out.precision = s.precision_hold;
  out.tray_state = in.tray_state;
  out.preset = s.preset;
  return out;
}

}  // namespace calmhand::host
