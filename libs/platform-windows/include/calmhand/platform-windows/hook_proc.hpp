#pragma once
// The low-level mouse hook procedure. For every mouse event of the desktop
// it decides: pass it on unchanged, or swallow it. While armed it swallows
// each real move, steadies it and hands the target to the injector, whose
// move comes back here as an echo. Whenever it cannot handle an event with
// certainty (the loop state busy or missing, an internal failure, an
// unusable engine output, a refused injection, a jump of the pointer) the
// real event passes untouched.

#include <cstdint>

#include "calmhand/engine-host-core/engine.hpp"
#include "calmhand/platform-windows/filter_sample.hpp"
#include "calmhand/platform-windows/win_api.hpp"

namespace calmhand::host {

class HostControl;
class HostClock;
class Injector;

// What the hook reaches besides the loop state. All of it outlives the hook.
struct InputRoad {
  WinApi* api = nullptr;
  HostControl* control = nullptr;
  Injector* injector = nullptr;
  const HostClock* clock = nullptr;
  EngineStepFn engine_step = &engine::engine_step;
};

enum class HookDecision : std::uint8_t { pass, swallow };

// The procedure: CallNextHookEx's value when the event passes, 1 when it is
// swallowed. Codes below 0 pass at once.
LResult mouse_hook_proc(const InputRoad& road, int code, std::uint32_t message, const MouseHookEvent& event);

// The procedure bound to a road, for WinApi::set_mouse_hook.
MouseHookProc make_mouse_hook_proc(InputRoad road);

// The two handlers, each inside the failure containment (an internal failure
// marks the hook fault and passes the event).
HookDecision handle_move(const InputRoad& road, const MouseHookEvent& event);
HookDecision handle_button(const InputRoad& road, bool left, bool pressed, std::uint8_t button_bit);

// The jump rule: a real move further than this from the last reported
// position (normalised units, about a tenth of the desktop) passes.
inline constexpr double kJumpLimitNorm = 6553.0;
// A left press within this long of the last accepted release is a tremor
// click and swallowed, with its release.
inline constexpr double kClickDebounceMs = 65.0;
// The precision key is polled at most this often by the hook.
inline constexpr std::uint64_t kHoldPollIntervalUs = 4000;
// Handling longer than this counts as a slow frame.
inline constexpr std::uint64_t kSlowFrameUs = 5000;

// The interval rule with a clock: t microseconds since the last real move.
constexpr double interval_from_micros(std::uint64_t t_us) noexcept {
  if (t_us < 100) return 0.0001;
  if (t_us > 100000) return 0.008;
  return static_cast<double>(t_us) * 0.000001;
}

}  // namespace calmhand::host
