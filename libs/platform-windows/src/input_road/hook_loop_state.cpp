/*
 * Owns the state shared by the mouse hook and the control code, the rules for restarting or
 * disarming it, and the clock used to time moves. The state sits in a per-thread cell and is
 * reached through a borrow, so a nested call on that thread is refused instead of changing it
 * midway. Restarts return to confirming and permit arming again, whereas disarm withdraws that
 * permission. The tray functions turn the same state into an icon state and colour.
 */
#include "calmhand/platform-windows/hook_loop_state.hpp"

#include <limits>
#include <string>

#include "calmhand/support/saturating.hpp"

namespace calmhand::host {

HookLoopState make_hook_loop_state(LoopStateSeed seed) {
  HookLoopState s;
  s.enabled = seed.enabled;
  s.preset = seed.preset;
  s.precision_key_code = seed.precision_key_code;
  s.engine = std::move(seed.engine);
  s.geometry = seed.geometry;
  // Both positions start at the cursor, so the first move is measured from there and not from
  // zero.
  s.virtual_raw = seed.cursor_normalised;
  s.last_point = seed.cursor_normalised;
  s.cursor_px = seed.cursor_round_trip;
  s.last_event_tick = seed.tick_ms;
  s.last_real_event_tick = seed.tick_ms;
  return s;
}

namespace {

// The part every restart shares: back to confirming with arming allowed and
// every trace of the interrupted self-test and of the echo gate's trip gone.
void clear_arming(HookLoopState& s) noexcept {
  s.mode = HostMode::confirming;
  s.matched_echoes = 0;
  s.real_move_seen = false;
  s.echo_confirmed = false;
  s.may_arm = true;
  s.pending_echoes.clear();
  s.last_echo_offset = {};
  s.consecutive_mismatches = 0;
  s.mismatch_tripped = false;
  s.send_failure_streak = 0;
}

}  // namespace

// A fresh start: probing returns to its shortest spacing and the first probe is not held back by
// earlier failures.
void restart_self_test(HookLoopState& s) noexcept {
  clear_arming(s);
  s.moves_since_probe = kInitialMovesSinceProbe;
  s.probe_attempts = 0;
}

void failure_restart(HookLoopState& s) noexcept {
  clear_arming(s);
  // More attempts widen the spacing between probes, so repeated failures slow the retries down.
  s.probe_attempts = support::saturating_add(s.probe_attempts, 1);
  ++s.suspensions;
}

void disarm(HookLoopState& s, HostMode disarmed_mode) noexcept {
  s.mode = disarmed_mode;
  s.matched_echoes = 0;
  s.real_move_seen = false;
  s.echo_confirmed = false;
  // With this false, neither echoes nor real moves can arm the mode until a restart sets it again.
  s.may_arm = false;
}

// Gives nullopt both for an empty cell and for one in use; callers that must tell these apart ask
// has_state first.
std::optional<LoopStateCell::Borrow> LoopStateCell::try_borrow() noexcept {
  if (borrowed_ || !state_) return std::nullopt;
  borrowed_ = true;
  return Borrow(this);
}

// Replaces a state already present, but not while it is borrowed, since the borrower would be left
// with a changed object.
Result<void> LoopStateCell::put(HookLoopState state) {
  if (borrowed_) return fail(Error::other("state already borrowed"));
  state_.emplace(std::move(state));
  return {};
}

Result<HookLoopState> LoopStateCell::take() {
  if (borrowed_) return fail(Error::other("state already borrowed"));
  if (!state_) return fail(Error::not_found("state lives for the loop"));
  HookLoopState out = std::move(*state_);
  // A moved-from optional still holds a value, so it is reset to make the cell report empty.
  state_.reset();
  return out;
}

LoopStateCell& loop_state_cell() noexcept {
  // Another thread gets its own empty cell, so the state must be put and used on the same thread.
  thread_local LoopStateCell cell;
  return cell;
}

bool loop_state_borrowed() noexcept { return loop_state_cell().borrowed(); }

Result<void> reset_loop_state() {
  LoopStateCell& cell = loop_state_cell();
  // Without a state there is nothing to restart, which counts as success.
  if (!cell.has_state()) return {};
  auto borrow = cell.try_borrow();
  if (!borrow) return fail(Error::other("state already borrowed"));
  restart_self_test(**borrow);
  return {};
}

// If the state is absent or still borrowed, the mark is dropped silently.
void mark_hook_fault() noexcept {
  if (auto borrow = loop_state_cell().try_borrow()) (*borrow)->filter_fault = true;
}

TrayChoice tray_state_of(const HookLoopState& s, bool& ever_armed, bool hook_installed, bool moving,
                         std::uint64_t now_tick_ms, std::uint64_t arming_start_tick_ms) noexcept {
  const auto colour_of = [](std::uint8_t state) { return kTrayPresentations[state].colour; };
  // Recorded before the early returns, so the grace period ends for good even if the hook is
  // missing or help is paused.
  if (s.mode == HostMode::armed) ever_armed = true;
  if (!hook_installed) return {kTrayCantConfirm, colour_of(kTrayCantConfirm)};
  if (!s.enabled) return {kTrayPaused, colour_of(kTrayPaused)};

  std::uint8_t state = kTrayCantConfirm;
  if (s.precision_hold) {
    state = kTrayPaused;
  } else if (s.mode == HostMode::armed && s.events_flowing) {
    state = moving ? kTrayHelping : kTrayReady;
  }

  const std::uint64_t since_start = now_tick_ms > arming_start_tick_ms ? now_tick_ms - arming_start_tick_ms : 0;
  // During the first confirmation the state still says it can't confirm, but the paused colour is
  // shown. A suspension or the end of the grace time brings back the state's own colour.
  const bool in_grace = !ever_armed && s.mode == HostMode::confirming && !s.precision_hold &&
                        s.suspensions == 0 && since_start < kConfirmGraceMs;
  return {state, in_grace ? colour_of(kTrayPaused) : colour_of(state)};
}

Result<TrayChoice> compute_tray_state(bool& ever_armed, bool hook_installed, bool moving,
                                      std::uint64_t now_tick_ms, std::uint64_t arming_start_tick_ms) {
  LoopStateCell& cell = loop_state_cell();
  if (!cell.has_state()) return fail(Error::not_found("state lives for the loop"));
  auto borrow = cell.try_borrow();
  if (!borrow) return fail(Error::other("state already borrowed"));
  return tray_state_of(**borrow, ever_armed, hook_installed, moving, now_tick_ms, arming_start_tick_ms);
}

}  // namespace calmhand::host

namespace calmhand::host {

HostClock::HostClock(WinApi& api) : api_(&api), frequency_(0) {
  const auto f = api.performance_frequency();
  // A frequency of 0 marks the counter as unusable and sends now_micros to the tick count.
  if (f && *f > 0) frequency_ = *f;
}

// The frequency must be positive. The product is taken in 128 bits because 64 bits overflow once
// the counter passes about 1.8e13, roughly 71 days at 3 MHz.
std::uint64_t micros_from_counter(std::int64_t counter, std::int64_t frequency) noexcept {
  const auto c = static_cast<std::uint64_t>(counter);
  if (frequency == 10'000'000) return c / 10;
  __extension__ using u128 = unsigned __int128;
  const u128 q = static_cast<u128>(c) * 1'000'000u / static_cast<u128>(frequency);
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  return q > kMax ? kMax : static_cast<std::uint64_t>(q);
}

std::uint64_t HostClock::now_micros() const {
  if (frequency_ != 0) {
    const std::int64_t counter = api_->performance_counter();
    if (counter >= 0) return micros_from_counter(counter, frequency_);
  }
  // Fallback in whole milliseconds, saturating when scaled to microseconds.
  const std::uint64_t ticks = api_->tick_count64();
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  return ticks > kMax / 1000 ? kMax : ticks * 1000;
}

}  // namespace calmhand::host
