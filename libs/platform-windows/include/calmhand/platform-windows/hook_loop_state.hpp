#pragma once
// HookLoopState: the host thread's central record. The low-level mouse hook
// reads and changes it on every mouse event; the host loop builds it, adjusts
// it between events and reports from it. It lives in a thread-local
// exclusive-borrow cell: every user takes the cell for one short step and
// releases it before any Windows call that can pump messages, and the hook
// passes an event untouched whenever it finds the cell taken or empty.

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "calmhand/engine-host-core/engine.hpp"
#include "calmhand/platform-windows/echo_gate.hpp"
#include "calmhand/platform-windows/geometry.hpp"
#include "calmhand/platform-windows/latency_histogram.hpp"
#include "calmhand/platform-windows/steadiness.hpp"
#include "calmhand/platform-windows/tray.hpp"
#include "calmhand/platform-windows/win_api.hpp"
#include "calmhand/support/result.hpp"

namespace calmhand::host {

// The arming state. 0 to 4 are the disarmed modes (only 0 and 3 are ever
// entered; 1, 2 and 4 exist for their names), 5 and 6 the live ones.
enum class HostMode : std::uint8_t {
  disarmed_echo_gate = 0,
  disarmed_send_input = 1,
  disarmed_hook_silent = 2,
  disarmed_filter_fault = 3,
  disarmed_off_switch_lost = 4,
  confirming = 5,
  armed = 6,
};

constexpr bool is_disarmed(HostMode m) noexcept { return static_cast<std::uint8_t>(m) <= 4; }
constexpr bool is_live(HostMode m) noexcept { return m == HostMode::confirming || m == HostMode::armed; }

// The DisarmReason name of a disarmed mode; none for the live modes.
constexpr std::optional<std::string_view> disarm_reason(HostMode m) noexcept {
  switch (m) {
    case HostMode::disarmed_echo_gate: return "echo-gate";
    case HostMode::disarmed_send_input: return "send-input";
    case HostMode::disarmed_hook_silent: return "hook-silent";
    case HostMode::disarmed_filter_fault: return "filter-fault";
    case HostMode::disarmed_off_switch_lost: return "off-switch-lost";
    case HostMode::confirming:
    case HostMode::armed: return std::nullopt;
  }
  return std::nullopt;
}

// A per-axis pixel difference (reported minus expected).
struct PixelOffset {
  std::int32_t dx = 0;
  std::int32_t dy = 0;
  friend bool operator==(const PixelOffset&, const PixelOffset&) = default;
};

inline constexpr std::uint32_t kInitialMovesSinceProbe = 64;
inline constexpr double kDefaultIntervalS = 0.008;

struct HookLoopState {
  // Arming.
  HostMode mode = HostMode::confirming;
  bool real_move_seen = false;  // a real move arrived since the last restart (while confirming)
  bool echo_confirmed = false;  // three consecutive matched echoes while confirming
  bool may_arm = true;          // cleared when the host disarms itself
  std::uint32_t matched_echoes = 0;

  // Echo gate.
  PendingEchoQueue pending_echoes;
  std::uint64_t echo_mismatches = 0;
  std::uint64_t echo_starvations = 0;
  PixelOffset last_echo_offset;
  std::uint32_t mismatch_threshold_px = 2;
  std::uint32_t mismatch_limit = 8;
  std::uint32_t pending_limit = 32;
  std::uint32_t consecutive_mismatches = 0;
  bool mismatch_tripped = false;
  std::optional<ProbeExpectation> probe_expectation;
  PixelOffset probe_correction;  // each axis -8 .. 8

  std::uint32_t moves_since_probe = kInitialMovesSinceProbe;  // saturating
  std::uint32_t probe_attempts = 0;                           // saturating
  bool probe_side = false;
  bool filter_fault = false;  // set by mark_hook_fault, taken by the control tick

  // Steadying.
  bool enabled = true;
  bool precision_hold = false;  // effective: menu_hold or the precision key down
  bool menu_hold = false;
  std::uint32_t precision_key_code = 18;  // 0 means none
  std::uint64_t last_hold_poll_us = 0;
  std::uint8_t preset = 3;
  engine::EnginePtr engine;
  bool engaged = false;  // the last real move was steadied
  bool engine_reset_requested = false;
  SteadinessStats steadiness;

  // Positions and geometry.
  DesktopGeometry geometry;
  NormPoint virtual_raw;  // where the unsteadied pointer would be
  NormPoint last_point;   // where the system last reported the cursor
  Point cursor_px;   // where the cursor is, or will be once the last injection lands
  bool clip_active = false;
  Rect clip_rect;

  // Event timing and buttons.
  std::optional<std::uint64_t> last_move_us;
  std::optional<std::uint32_t> last_event_time_ms;  // used only without a clock
  double fallback_interval_s = kDefaultIntervalS;
  std::uint64_t last_event_tick = 0;       // any mouse event, own echoes included
  std::uint64_t last_real_event_tick = 0;  // real moves and buttons
  bool events_flowing = false;             // never cleared
  std::optional<double> last_left_release_ms;
  bool left_down = false;
  bool left_press_swallowed = false;
  std::uint8_t buttons_down = 0;  // 1 left, 2 right, 4 middle

  // Injection bookkeeping and statistics.
  std::uint32_t next_seq = 0;
  std::uint32_t send_failure_streak = 0;
  std::uint64_t injects_issued = 0;
  std::uint64_t echoes_seen = 0;
  std::uint64_t suspensions = 0;
  std::uint64_t send_input_suspensions = 0;
  std::uint64_t real_moves = 0;  // saturating
  LatencyHistogram input_interval_hist;
  LatencyHistogram processing_hist;
  LatencyHistogram echo_latency_hist;
  std::uint64_t slow_frames = 0;  // saturating
  std::uint64_t pump_dropped_max = 0;
  std::uint32_t pump_high_water_max = 0;
  std::uint64_t inject_drops_max = 0;
  std::uint32_t inject_high_water_max = 0;
};

// What start-up knows when it builds the record.
struct LoopStateSeed {
  bool enabled = true;
  std::uint8_t preset = 3;
  std::uint32_t precision_key_code = 18;
  engine::EnginePtr engine;
  DesktopGeometry geometry;
  NormPoint cursor_normalised;  // the start cursor, normalised
  Point cursor_round_trip;  // the pixel that position maps back to
  std::uint64_t tick_ms = 0;     // tick count at start
};

// Mode 5 with arming allowed, everything else empty.
HookLoopState make_hook_loop_state(LoopStateSeed seed);

// --- Transitions shared by the hook, the echo gate, the injector side and
// the control tick (all on a borrowed record). ---

// Restart of the self-test (re-arm, hook re-installation, display change):
// mode 5, arming progress cleared, pending echoes dropped, probe cadence
// primed. Counters, statistics, corrections and positions stay.
void restart_self_test(HookLoopState& s) noexcept;

// A restart forced by a failure while live: like restart_self_test, except
// that probe_attempts goes up instead of to 0, moves_since_probe keeps its
// value and suspensions counts it.
void failure_restart(HookLoopState& s) noexcept;

// Enters mode 0 or 3: arming progress cleared and arming no longer allowed,
// so only a restart leaves it.
void disarm(HookLoopState& s, HostMode disarmed_mode) noexcept;

// --- The thread-local cell. ---

class LoopStateCell {
 public:
  // An exclusive borrow; released by its destructor.
  class Borrow {
   public:
    Borrow(Borrow&& other) noexcept : cell_(std::exchange(other.cell_, nullptr)) {}
    Borrow(const Borrow&) = delete;
    Borrow& operator=(const Borrow&) = delete;
    Borrow& operator=(Borrow&&) = delete;
    ~Borrow() { release(); }

    HookLoopState& operator*() const noexcept { return *cell_->state_; }
    HookLoopState* operator->() const noexcept { return &*cell_->state_; }
    void release() noexcept {
      if (cell_ != nullptr) std::exchange(cell_, nullptr)->borrowed_ = false;
    }

   private:
    friend class LoopStateCell;
    explicit Borrow(LoopStateCell* cell) noexcept : cell_(cell) {}
    LoopStateCell* cell_;
  };

  // The record, unless the cell is taken or empty.
  std::optional<Borrow> try_borrow() noexcept;
  bool borrowed() const noexcept { return borrowed_; }
  bool has_state() const noexcept { return state_.has_value(); }

  // Start-up puts the record in; teardown takes it out. Both fail when the
  // cell is borrowed (a programming error of the host loop).
  Result<void> put(HookLoopState state);
  Result<HookLoopState> take();

 private:
  std::optional<HookLoopState> state_;
  bool borrowed_ = false;
};

// The cell of the calling thread (the host thread in the program; each test
// thread has its own).
LoopStateCell& loop_state_cell() noexcept;

// True while the calling thread's record is borrowed; the simulated desktop's
// strict mode records every platform call made then.
bool loop_state_borrowed() noexcept;

// The user re-arm and the automatic hook re-installation. Nothing happens
// when the cell is empty; calling it with the cell taken is a programming
// error of the host loop, reported as an error.
Result<void> reset_loop_state();

// Called by the hook's containment: sets filter_fault when the cell is free
// and holds a record; otherwise nothing.
void mark_hook_fault() noexcept;

// The host's monotonic microsecond clock: the performance counter scaled to
// microseconds, or the tick count x 1000 when there is no usable counter.
// The frequency is read once, when the clock is made (one clock per process
// in the program, one per test). Any thread may read it.
class HostClock {
 public:
  explicit HostClock(WinApi& api);
  std::uint64_t now_micros() const;
  // 0 when the counter is unusable (the call failed or gave a value <= 0).
  std::int64_t frequency() const noexcept { return frequency_; }

 private:
  WinApi* api_;
  std::int64_t frequency_;
};

// The scaling rule itself: counter / 10 at exactly 10 MHz, otherwise
// counter x 1e6 / frequency without overflow, saturating.
std::uint64_t micros_from_counter(std::int64_t counter, std::int64_t frequency) noexcept;

struct TrayChoice {
  std::uint8_t state = kTrayCantConfirm;
  TrayColour colour = kTrayRed;
  friend bool operator==(const TrayChoice&, const TrayChoice&) = default;
};

// The arming grace: confirming shows grey instead of red this long after
// start-up or a user re-arm, as long as nothing failed.
inline constexpr std::uint64_t kConfirmGraceMs = 12000;

// Tray state from the record. ever_armed is the host loop's flag (set here
// once the mode is 6); moving: hook installed and the last real move is less
// than 600 ms old. Fails with "state lives for the loop" when the cell is
// empty; a taken cell is a programming error, reported as an error too.
Result<TrayChoice> compute_tray_state(bool& ever_armed, bool hook_installed, bool moving,
                                      std::uint64_t now_tick_ms, std::uint64_t arming_start_tick_ms);
// The rule itself, on a record the caller holds.
TrayChoice tray_state_of(const HookLoopState& s, bool& ever_armed, bool hook_installed, bool moving,
                         std::uint64_t now_tick_ms, std::uint64_t arming_start_tick_ms) noexcept;

}  // namespace calmhand::host
