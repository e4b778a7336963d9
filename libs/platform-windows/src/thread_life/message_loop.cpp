// The host's message loop: one message at a time, each step short, since
// every mouse event of the desktop waits while this thread is busy.

#include "host_thread_state.hpp"

#include "calmhand/platform-windows/hotkeys.hpp"
#include "calmhand/platform-windows/snapshot_builder.hpp"

namespace calmhand::host {

HostLoop::HostLoop(std::unique_ptr<HostLoopState> state) : state_(std::move(state)) {}

HostLoop::~HostLoop() { teardown(); }

bool HostLoop::running() const { return !state_->loop_ended; }

bool HostLoop::pump_one() {
  HostLoopState& h = *state_;
  if (h.loop_ended) return false;
  Message m;
  const int got = h.api.get_message(m);
  if (got <= 0) {
    // The quit message, or a retrieval that failed: either way the loop ends.
    h.loop_ended = true;
    return false;
  }
  h.api.translate_message(m);
  // The loop's own messages come to the tray's window, whose procedure
  // hands them on (also from inside a menu's modal loop); a message posted
  // to the thread itself is handled here.
  h.api.dispatch_message(m);
  h.handle_tray_icon_events();
  if (!m.window) h.handle_message(m);
  return true;
}

void HostLoop::teardown() {
  if (state_ && !state_->torn_down) state_->teardown();
}

const TrayIcon* HostLoop::tray() const { return state_->tray.icon.get(); }
bool HostLoop::hook_installed() const { return static_cast<bool>(state_->hook); }
std::optional<std::string_view> HostLoop::quit_hotkey() const { return state_->tray.quit_hotkey; }
std::optional<std::string_view> HostLoop::pause_hotkey() const { return state_->pause_hotkey; }
std::uint8_t HostLoop::tray_state_shown() const { return state_->shown.state; }
TrayColour HostLoop::tray_colour_shown() const { return state_->shown.colour; }
std::uint32_t HostLoop::hook_install_attempts() const { return state_->backoff.attempts; }
std::optional<std::uint64_t> HostLoop::backoff_deadline_ms() const { return state_->backoff.deadline_ms; }
const std::filesystem::path& HostLoop::diag_path() const { return state_->diag_path; }

void HostLoopState::send_host_event(HostEvent event) {
  if (HostObserver* observer = control.observer()) observer->on_host_event(event);
}

void HostLoopState::handle_tray_icon_events() {
  if (!tray.icon) return;
  for (const TrayIconEvent& e : tray.icon->take_icon_events()) {
    const bool left_release =
        e.kind == TrayIconEvent::Kind::click && e.button == TrayButton::left && !e.pressed;
    const bool left_double = e.kind == TrayIconEvent::Kind::double_click && e.button == TrayButton::left;
    if (left_release || left_double) send_host_event(HostEvent::OpenMainWindow);
  }
}

void HostLoopState::handle_message(const Message& m) {
  switch (m.message) {
    case msg::kTimer:
      if (m.wparam == control_timer) {
        if (common_pass()) control_tick();
      } else if (m.wparam == state_timer) {
        status_snapshot();
      }
      return;
    case msg::kHostWake:
      if (common_pass()) status_publication();
      return;
    case msg::kHotkey:
      if (m.wparam == static_cast<WParam>(kPauseHotkeyId)) {
        steadying_switch(std::nullopt);
        status_publication();
      } else if (m.wparam == static_cast<WParam>(kQuitHotkeyId)) {
        if (quit_hotkey_is_altgr(api)) return;  // AltGr+M typing a character
        send_host_event(HostEvent::Quit);
        api.post_quit_message(0);
      }
      return;
    default:
      return;
  }
}

void HostLoopState::status_publication() {
  const std::uint64_t now = api.tick_count64();
  std::uint64_t last_real = watchdog.last_real_move_ms;
  if (auto s = loop_state_cell().try_borrow()) last_real = std::max(last_real, (*s)->last_real_event_tick);
  const bool moving = static_cast<bool>(hook) && (now > last_real ? now - last_real : 0) < kMovingWithinMs;
  const auto choice = compute_tray_state(ever_armed, static_cast<bool>(hook), moving, now, arming_start_ms);
  if (choice && tray.icon) {
    update_tray_status(shown, choice->state, choice->colour, *tray.icon, api,
                       [this](std::string_view name) { log(DiagEvent::verdict_changed(name)); });
  }
  status_snapshot();
}

void HostLoopState::status_snapshot() {
  SnapshotInputs in;
  in.now_ms = clock->now_micros() / 1000;
  in.tray_state = shown.state;
  in.quit_hotkey = tray.quit_hotkey;
  in.pause_hotkey = pause_hotkey;
  HostObserver* observer = control.observer();
  if (observer != nullptr) {
    const QueueStats q = observer->queue_stats();
    in.queue_stats = std::pair<std::uint32_t, std::uint64_t>{q.high_water, q.dropped};
  }
  const InjectionCounters& counters = injector->counters();
  in.send_input_failures = counters.send_input_failures.load();
  in.send_input_last_error = counters.send_input_last_error.load();

  std::optional<HostSnapshot> snapshot;
  {
    auto s = loop_state_cell().try_borrow();
    if (!s) return;  // busy or gone: nothing to publish on this pass
    snapshot = snapshot_of(**s, in);
  }
  if (observer != nullptr) observer->on_status(*snapshot);
}

}  // namespace calmhand::host
