#include "calmhand/desktop/health/health_metrics.hpp"

#include <algorithm>
#include <cmath>

#include "calmhand/support/json.hpp"
#include "health/timing_figures.hpp"

namespace calmhand::desktop {

namespace {

// sum / count rounded to 1 / scale with halves away from zero, clamped.
double rounded_mean(double sum, std::uint64_t count, double scale, double low, double high) {
  const double mean = sum / static_cast<double>(count);
  const double rounded = std::round(mean * scale) / scale;
  return std::clamp(rounded, low, high);
}

TimingHistogramBlock block_of(const host::SnapshotHistogram& h) { return {h.bounds_us, h.counts}; }

}  // namespace

TimingBlock timing_block_of(const host::HostSnapshot& s) {
  TimingBlock t;
  t.input_interval_us = block_of(s.input_interval_us);
  t.processing_us = block_of(s.processing_us);
  t.echo_us = block_of(s.echo_us);
  copy_frame_and_queue_figures(s, t);
  return t;
}

HistogramV1 to_histogram_v1(const TimingHistogramBlock& block) {
  return histogram_vectors<HistogramV1>(block.bounds_us, block.counts);
}

HealthMetricsV1 build_health_metrics(const HealthCounters& c, const TimingBlock& t) {
  HealthMetricsV1 m;
  m.enabled_ms = c.enabled_ms;
  m.helping_ms = c.helping_ms;
  m.time_to_helping_ms = c.time_to_helping_ms;
  copy_frame_and_queue_figures(t, m);
  m.input_interval_us = to_histogram_v1(t.input_interval_us);
  m.processing_us = to_histogram_v1(t.processing_us);
  m.echo_us = to_histogram_v1(t.echo_us);
  m.verdict_transitions = c.verdict_transitions;
  m.degrade_events = c.degrade_events;
  m.crash = c.crash;
  m.injects_issued = c.injects_issued;
  m.echoes_seen = c.echoes_seen;
  m.echo_mismatches = c.echo_mismatches;
  m.echo_starvations = c.echo_starvations;
  m.suspensions = c.suspensions;
  m.send_input_failures = c.send_input_failures;
  m.send_input_suspensions = c.send_input_suspensions;
  m.send_input_last_error = c.send_input_last_error;
  m.user_pause_count = c.user_pause_count;
  m.time_to_first_pause_ms = c.time_to_first_pause_ms;
  m.precision_hold_count = c.precision_hold_count;
  m.precision_hold_ms = c.precision_hold_ms;
  m.preset_switch_count = c.preset_switch_count;
  m.proven_samples = c.steadiness_count;
  if (c.steadiness_count != 0) m.mean_steadiness_pct = rounded_mean(c.steadiness_sum, c.steadiness_count, 10.0, 0.0, 100.0);
  if (c.intent_gain_count != 0) m.mean_intent_gain = rounded_mean(c.intent_gain_sum, c.intent_gain_count, 1000.0, 0.0, 4.0);
  return m;
}

Result<void> write_histogram_field(json::ObjectWriter& writer, std::string_view name, const HistogramV1& h) {
  return write_bounds_and_counts(writer, name, h.bounds, h.counts);
}

namespace {

// A mean is null when absent or not finite (the float writer handles the latter).
void mean_field(json::ObjectWriter& w, std::string_view name, const std::optional<double>& value) {
  if (value) {
    w.field(name, *value);
  } else {
    w.field(name, nullptr);
  }
}

}  // namespace

Result<void> write_health_metrics(json::ObjectWriter& writer, const HealthMetricsV1& m) {
  auto key = writer.key("metrics");
  if (!key) return key;
  json::ObjectWriter w(writer.out());
  w.field("enabledMs", m.enabled_ms).field("helpingMs", m.helping_ms).field("timeToHelpingMs", m.time_to_helping_ms);
  w.field("framesOver5ms", m.frames_over_5ms);
  (void)write_histogram_field(w, "inputIntervalUs", m.input_interval_us);
  (void)write_histogram_field(w, "processingUs", m.processing_us);
  (void)write_histogram_field(w, "echoUs", m.echo_us);
  w.field("verdictTransitions", m.verdict_transitions)
      .field("degradeEvents", m.degrade_events)
      .field("crash", m.crash)
      .field("injectsIssued", m.injects_issued)
      .field("echoesSeen", m.echoes_seen)
      .field("echoMismatches", m.echo_mismatches)
      .field("echoStarvations", m.echo_starvations)
      .field("suspensions", m.suspensions)
      .field("sendInputFailures", m.send_input_failures)
      .field("queueHighWater", m.queue_high_water)
      .field("droppedObservations", m.dropped_observations)
      .field("injectQueueHighWater", m.inject_queue_high_water)
      .field("injectQueueDrops", m.inject_queue_drops)
      .field("sendInputSuspensions", m.send_input_suspensions)
      .field("sendInputLastError", m.send_input_last_error)
      .field("userPauseCount", m.user_pause_count)
      .field("timeToFirstPauseMs", m.time_to_first_pause_ms)
      .field("precisionHoldCount", m.precision_hold_count)
      .field("precisionHoldMs", m.precision_hold_ms)
      .field("presetSwitchCount", m.preset_switch_count)
      .field("provenSamples", m.proven_samples);
  mean_field(w, "meanSteadinessPct", m.mean_steadiness_pct);
  mean_field(w, "meanIntentGain", m.mean_intent_gain);
  return {};
}

Result<HistogramV1> read_histogram(const json::Node& node) {
  return read_bounds_and_counts<HistogramV1>(node, "struct HistogramV1");
}

Result<HealthMetricsV1> read_health_metrics(const json::Node& node) {
  HealthMetricsV1 m;
  auto ok = json::read_object(node, "struct HealthMetricsV1",
                              {
                                  json::required("enabledMs", m.enabled_ms),
                                  json::required("helpingMs", m.helping_ms),
                                  json::optional("timeToHelpingMs", m.time_to_helping_ms),
                                  json::required("framesOver5ms", m.frames_over_5ms),
                                  json::nested("inputIntervalUs", true, m.input_interval_us, read_histogram),
                                  json::nested("processingUs", true, m.processing_us, read_histogram),
                                  json::nested("echoUs", true, m.echo_us, read_histogram),
                                  json::required("verdictTransitions", m.verdict_transitions),
                                  json::required("degradeEvents", m.degrade_events),
                                  json::required("crash", m.crash),
                                  json::required("injectsIssued", m.injects_issued),
                                  json::required("echoesSeen", m.echoes_seen),
                                  json::required("echoMismatches", m.echo_mismatches),
                                  json::required("echoStarvations", m.echo_starvations),
                                  json::required("suspensions", m.suspensions),
                                  json::required("sendInputFailures", m.send_input_failures),
                                  json::required("queueHighWater", m.queue_high_water),
                                  json::required("droppedObservations", m.dropped_observations),
                                  json::required("injectQueueHighWater", m.inject_queue_high_water),
                                  json::required("injectQueueDrops", m.inject_queue_drops),
                                  json::optional("sendInputSuspensions", m.send_input_suspensions),
                                  json::optional("sendInputLastError", m.send_input_last_error),
                                  json::optional("userPauseCount", m.user_pause_count),
                                  json::optional("timeToFirstPauseMs", m.time_to_first_pause_ms),
                                  json::optional("precisionHoldCount", m.precision_hold_count),
                                  json::optional("precisionHoldMs", m.precision_hold_ms),
                                  json::optional("presetSwitchCount", m.preset_switch_count),
                                  json::optional("provenSamples", m.proven_samples),
                                  json::optional("meanSteadinessPct", m.mean_steadiness_pct),
                                  json::optional("meanIntentGain", m.mean_intent_gain),
                              });
  if (!ok) return fail(ok.error());
  return m;
}

}  // namespace calmhand::desktop
