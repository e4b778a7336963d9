#pragma once
// Assembling a HostSnapshot from the hook loop state.

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "calmhand/platform-windows/hook_loop_state.hpp"
#include "calmhand/platform-windows/snapshot.hpp"

namespace calmhand::host {

// What the snapshot takes from outside the loop state.
struct SnapshotInputs {
  std::uint64_t now_ms = 0;  // host clock (now_micros / 1000)
  std::uint8_t tray_state = kInitialTrayState;  // the state the tray shows
  std::optional<std::string_view> quit_hotkey;
  std::optional<std::string_view> pause_hotkey;
  // The observer's (high-water, dropped) queue counters; none without one.
  std::optional<std::pair<std::uint32_t, std::uint64_t>> queue_stats;
  std::uint64_t send_input_failures = 0;   // process-wide
  std::uint32_t send_input_last_error = 0;  // process-wide
};

// The snapshot of a record the caller holds. Raises the loop's maxima of the
// observer's queue counters, and clears the steadiness statistics whenever
// figures are not allowed: not armed with events flowing, steadying off,
// precision hold, or 1201 ms and more since the last steadied sample.
HostSnapshot snapshot_of(HookLoopState& s, const SnapshotInputs& in);

}  // namespace calmhand::host
