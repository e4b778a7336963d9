#pragma once
// One run of the real host on the simulated desktop, driven by a synthetic
// hand: what happened over time and what the host reported at the end.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "calmhand/platform-windows/latency_histogram.hpp"
#include "calmhand/platform-windows/snapshot.hpp"
#include "calmhand/sim-runner/hand_drive.hpp"
#include "calmhand/synthetic-hand/scenario.hpp"

namespace calmhand::sim_runner {

// "reaches+hover+clicks".
std::string scenarios_text(const std::vector<synthetic_hand::ScenarioKind>& kinds);

struct RunOptions {
  std::uint8_t preset = 3;
  // What the hand does, one after the other in equal parts of the duration.
  std::vector<synthetic_hand::ScenarioKind> scenarios = {synthetic_hand::ScenarioKind::reaches,
                                                         synthetic_hand::ScenarioKind::hover,
                                                         synthetic_hand::ScenarioKind::clicks};
  double tremor_px = 3.0;
  double rate_hz = 125.0;
  double duration_s = 20.0;
  std::uint64_t seed = 7;
  Fault fault = Fault::none;
  double fault_at_s = 8.0;
  double fault_for_s = 3.0;
  bool real_time = false;
  std::filesystem::path data_dir;  // empty: a temporary folder, removed afterwards
};

struct TimelineEntry {
  double t_s = 0.0;
  std::string text;
};

// Figures of every snapshot that carried them while the hand moved.
struct FigureSummary {
  std::size_t snapshots = 0;
  std::size_t proving = 0;
  double steadiness_pct_sum = 0.0;
  double tremor_drop_db_sum = 0.0;
  double intent_gain_sum = 0.0;
};

struct RunResult {
  std::vector<TimelineEntry> timeline;
  std::optional<host::OwnedHostSnapshot> final_snapshot;      // as the hand stopped
  std::optional<host::OwnedHostSnapshot> last_with_figures;  // the last one that had figures
  FigureSummary figures;
  host::LatencyHistogram wall_processing_us;
  std::uint64_t slowest_wall_ns = 0;
  std::size_t hand_samples = 0;
  std::string tooltip;
  std::vector<std::string> diag_tail;  // raw lines
  std::filesystem::path data_dir;
  double wall_seconds = 0.0;
  std::optional<std::uint32_t> exit_code;  // the host ended the process
};

RunResult run_session(const RunOptions& options);

}  // namespace calmhand::sim_runner
