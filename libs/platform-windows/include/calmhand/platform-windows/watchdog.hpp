#pragma once
// Hook supervision over time: the liveness probe for a hook that went
// silent, and the back-off ladder for installing a missing hook again.
//
// A hook that Windows removed silently shows as silence, but so does a user
// who simply left the machine. Only the first case is worth a probe: an
// injected probe counts as user activity and would keep the screen saver,
// display-off and inactivity lock from ever starting. The system's last-input
// time (kept for all input, injected included) tells them apart: it is newer
// than the hook's last event only when input went past the hook unseen.
// It counts keyboard and wheel input too, though, and a probe on every 30 s
// of typing nudges the cursor (and brings back a pointer hidden while
// typing). A dead hook shows itself when the cursor moved without the hook
// seeing it, so a probe also needs the cursor read from the system to stand
// elsewhere than where the hook last knew it.

#include <cstdint>
#include <optional>

namespace calmhand::host {

inline constexpr std::uint64_t kSilenceBeforeProbeMs = 30'000;
inline constexpr std::uint64_t kProbeAnswerMs = 1'000;
// Input the system saw this much later than the hook's last event means the
// hook missed it; a smaller difference is timer granularity.
inline constexpr std::uint64_t kUnseenInputMarginMs = 1'000;
// Armed with events flowing this long: the installation attempts start over.
inline constexpr std::uint64_t kHealthyResetMs = 60'000;

// Delay before the next automatic installation: 30 s, 60 s, 120 s, then
// every 300 s.
std::uint64_t hook_backoff_delay_ms(std::uint32_t attempts);

enum class WatchdogAction : std::uint8_t { none, probe, rehook };

// Loop values of the watchdog (host thread only).
struct WatchdogState {
  std::uint64_t silence_base_ms = 0;  // latest tick the hook was known alive
  bool probe_pending = false;
  std::uint64_t probe_deadline_ms = 0;
  std::uint64_t last_real_move_ms = 0;  // latest real move or button seen by the hook

  static WatchdogState starting_at(std::uint64_t tick_ms) { return {tick_ms, false, 0, tick_ms}; }
};

// What the hook saw since the last tick: any event moves the silence base
// and cancels a pending probe.
void note_hook_activity(WatchdogState& w, std::uint64_t last_event_tick, std::uint64_t last_real_event_tick);

// One decision per control tick. `watching`: the hook is installed,
// steadying is on, no precision hold and the last SendInput succeeded.
// `system_last_input_ms`: the system's last-input tick on the same clock,
// none when it cannot be read (then no probe is sent: idleness is the
// likelier explanation and must not be disturbed). `cursor_moved_unseen`:
// the system's cursor position differs from the hook's last known one.
WatchdogAction watchdog_decide(WatchdogState& w, std::uint64_t now_ms, bool watching,
                               std::uint64_t hook_last_event_tick,
                               std::optional<std::uint64_t> system_last_input_ms, bool cursor_moved_unseen = true);

// The system keeps its last-input time as a 32-bit tick; placed on the
// 64-bit tick line just before now.
std::uint64_t widen_tick32(std::uint32_t tick32, std::uint64_t now_ms);

// The hook installation schedule of the control tick.
struct HookBackoff {
  std::optional<std::uint64_t> deadline_ms;  // next automatic installation
  std::uint32_t attempts = 0;                 // automatic installations tried
  std::optional<std::uint64_t> healthy_since_ms;
};

}  // namespace calmhand::host
