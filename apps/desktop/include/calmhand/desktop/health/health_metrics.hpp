#pragma once
// The counters and timings of a health event: never a pointer position.
// HealthCounters is the run's live accumulator kept by the status pump;
// build_health_metrics takes a copy of it and of the last timing block.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calmhand/platform-windows/snapshot.hpp"
#include "calmhand/support/result.hpp"

namespace calmhand::json {
class ObjectWriter;
struct Node;
}  // namespace calmhand::json

namespace calmhand::desktop {

// The bounds the host takes its latency histograms with.
inline constexpr std::array<std::uint64_t, 8> kHistogramBoundsUs = host::kSnapshotHistogramBoundsUs;

struct HealthCounters {
  std::optional<std::uint64_t> time_to_helping_ms;
  std::optional<std::uint64_t> time_to_first_pause_ms;
  std::uint64_t enabled_ms = 0;
  std::uint64_t helping_ms = 0;
  std::uint64_t verdict_transitions = 0;
  std::uint64_t degrade_events = 0;
  std::uint64_t injects_issued = 0;
  std::uint64_t echoes_seen = 0;
  std::uint64_t echo_mismatches = 0;
  std::uint64_t echo_starvations = 0;
  std::uint64_t suspensions = 0;
  std::uint64_t send_input_failures = 0;
  std::uint64_t send_input_suspensions = 0;
  std::uint64_t user_pause_count = 0;
  std::uint64_t precision_hold_count = 0;
  std::uint64_t precision_hold_ms = 0;
  std::uint64_t preset_switch_count = 0;
  std::uint64_t steadiness_count = 0;
  double steadiness_sum = 0.0;
  double intent_gain_sum = 0.0;
  std::uint64_t intent_gain_count = 0;
  std::uint32_t send_input_last_error = 0;
  bool crash = false;
};

// One fixed latency histogram of the host's timing block: 8 bounds, 9 counts.
struct TimingHistogramBlock {
  std::array<std::uint64_t, 8> bounds_us = kHistogramBoundsUs;
  std::array<std::uint64_t, 9> counts{};
};

// The timing part of the last host status; before the first status, the
// default: standard bounds and zero counts.
struct TimingBlock {
  TimingHistogramBlock input_interval_us;
  TimingHistogramBlock processing_us;
  TimingHistogramBlock echo_us;
  std::uint64_t frames_over_5ms = 0;
  std::uint64_t dropped_observations = 0;
  std::uint64_t inject_queue_drops = 0;
  std::uint32_t queue_high_water = 0;
  std::uint32_t inject_queue_high_water = 0;
};

// The timing block of a host status.
TimingBlock timing_block_of(const host::HostSnapshot& snapshot);

// "bounds" and "counts" as stored and sent; lengths are not checked on read.
struct HistogramV1 {
  std::vector<std::uint64_t> bounds;
  std::vector<std::uint64_t> counts;
  friend bool operator==(const HistogramV1&, const HistogramV1&) = default;
};

struct HealthMetricsV1 {
  std::uint64_t enabled_ms = 0;
  std::uint64_t helping_ms = 0;
  std::optional<std::uint64_t> time_to_helping_ms;
  std::uint64_t frames_over_5ms = 0;
  HistogramV1 input_interval_us;
  HistogramV1 processing_us;
  HistogramV1 echo_us;
  std::uint64_t verdict_transitions = 0;
  std::uint64_t degrade_events = 0;
  bool crash = false;
  std::uint64_t injects_issued = 0;
  std::uint64_t echoes_seen = 0;
  std::uint64_t echo_mismatches = 0;
  std::uint64_t echo_starvations = 0;
  std::uint64_t suspensions = 0;
  std::uint64_t send_input_failures = 0;
  std::uint32_t queue_high_water = 0;
  std::uint64_t dropped_observations = 0;
  std::uint32_t inject_queue_high_water = 0;
  std::uint64_t inject_queue_drops = 0;
  std::uint64_t send_input_suspensions = 0;
  std::uint32_t send_input_last_error = 0;
  std::uint64_t user_pause_count = 0;
  std::optional<std::uint64_t> time_to_first_pause_ms;
  std::uint64_t precision_hold_count = 0;
  std::uint64_t precision_hold_ms = 0;
  std::uint64_t preset_switch_count = 0;
  std::uint64_t proven_samples = 0;
  std::optional<double> mean_steadiness_pct;
  std::optional<double> mean_intent_gain;

  friend bool operator==(const HealthMetricsV1&, const HealthMetricsV1&) = default;
};

HistogramV1 to_histogram_v1(const TimingHistogramBlock& block);

// Pure: reads both inputs, changes neither.
HealthMetricsV1 build_health_metrics(const HealthCounters& counters, const TimingBlock& timing);

// Writes ,"metrics":{...} with the thirty keys in declared order.
Result<void> write_health_metrics(json::ObjectWriter& writer, const HealthMetricsV1& metrics);
// Writes ,"<name>":{"bounds":[...],"counts":[...]}.
Result<void> write_histogram_field(json::ObjectWriter& writer, std::string_view name, const HistogramV1& histogram);

Result<HealthMetricsV1> read_health_metrics(const json::Node& node);
Result<HistogramV1> read_histogram(const json::Node& node);

}  // namespace calmhand::desktop
