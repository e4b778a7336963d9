#include "calmhand/platform-windows/watchdog.hpp"

#include <algorithm>

namespace calmhand::host {

std::uint64_t hook_backoff_delay_ms(std::uint32_t attempts) {
  switch (attempts) {
    case 0: return 30'000;
    case 1: return 60'000;
    case 2: return 120'000;
    default: return 300'000;
  }
}

void note_hook_activity(WatchdogState& w, std::uint64_t last_event_tick, std::uint64_t last_real_event_tick) {
  if (last_event_tick > w.silence_base_ms) {
    w.silence_base_ms = last_event_tick;
    w.probe_pending = false;
  }
  w.last_real_move_ms = std::max(w.last_real_move_ms, last_real_event_tick);
}

WatchdogAction watchdog_decide(WatchdogState& w, std::uint64_t now_ms, bool watching,
                               std::uint64_t hook_last_event_tick,
                               std::optional<std::uint64_t> system_last_input_ms, bool cursor_moved_unseen) {
  if (!watching) {
    w.silence_base_ms = std::max(w.silence_base_ms, now_ms);
    w.probe_pending = false;
    return WatchdogAction::none;
  }
  if (w.probe_pending) {
    if (now_ms >= w.probe_deadline_ms) {
      w.silence_base_ms = now_ms;
      w.probe_pending = false;
      return WatchdogAction::rehook;
    }
    return WatchdogAction::none;
  }
  const std::uint64_t silent_for = now_ms > w.silence_base_ms ? now_ms - w.silence_base_ms : 0;
  if (silent_for < kSilenceBeforeProbeMs) return WatchdogAction::none;
  const bool input_went_past_the_hook =
      system_last_input_ms.has_value() && *system_last_input_ms > hook_last_event_tick + kUnseenInputMarginMs;
  if (!input_went_past_the_hook || !cursor_moved_unseen) return WatchdogAction::none;
  w.probe_deadline_ms = now_ms + kProbeAnswerMs;
  w.probe_pending = true;
  return WatchdogAction::probe;
}

std::uint64_t widen_tick32(std::uint32_t tick32, std::uint64_t now_ms) {
  const auto now32 = static_cast<std::uint32_t>(now_ms);
  const std::uint32_t age = now32 - tick32;  // wraps like the system's tick
  return now_ms >= age ? now_ms - age : 0;
}

}  // namespace calmhand::host
