// The common pass of the wake message and the control timer: the tray
// menu's choices, the notices to show, then the requests other threads
// left in the flags.

#include <string>

#include "host_thread_state.hpp"

namespace calmhand::host {

namespace {

bool key_is_down(WinApi& api, std::uint32_t key_code) {
  return key_code != 0 && (api.async_key_state(key_code) & 0x8000u) != 0;
}

}  // namespace

bool HostLoopState::common_pass() {
  if (tray.icon) {
    for (TrayItem item : tray.icon->take_menu_choices()) {
      switch (item) {
        case TrayItem::open: send_host_event(HostEvent::OpenMainWindow); break;
        case TrayItem::quit:
          send_host_event(HostEvent::Quit);
          api.post_quit_message(0);
          break;
        case TrayItem::feedback:
          if (control.observer() != nullptr) {
            send_host_event(HostEvent::OpenFeedback);
          } else {
            const std::string url = "https://" + env.feedback_web_host + "/feedback?v=" + std::string(kHostVersion) +
                                    "&os=windows";
            api.shell_open(to_utf16(url));
          }
          break;
        case TrayItem::steadying: steadying_switch(std::nullopt); break;
        case TrayItem::precision: precision_hold(std::nullopt); break;
        case TrayItem::status: break;  // greyed: never chosen
      }
    }
  }

  // Notices other threads left: balloons of the tray icon, oldest first.
  while (auto notice = control.take_notice()) {
    if (tray.icon) (void)tray.icon->show_balloon(notice->title, notice->body);
  }

  const TakenRequests r = control.take_requests();
  if (r.enabled) steadying_switch(*r.enabled);
  if (r.preset && *r.preset != config.preset) preset_change(*r.preset);
  if (r.rearm) {
    bool disarmed = false;
    if (auto s = loop_state_cell().try_borrow()) disarmed = is_disarmed((*s)->mode);
    if (disarmed || !hook) user_rearm();
  }
  if (r.precision) precision_hold(*r.precision);
  if (r.stop) {
    api.post_quit_message(0);
    return false;
  }
  return true;
}

void HostLoopState::steadying_switch(std::optional<bool> set_to) {
  HostMode mode = HostMode::confirming;
  bool value = set_to.value_or(false);
  {
    auto s = loop_state_cell().try_borrow();
    if (!s) return;
    mode = (*s)->mode;
    if (!set_to) value = !(*s)->enabled;
    (*s)->enabled = value;
  }
  if (tray.icon) tray.icon->set_item_checked(TrayItem::steadying, value);
  config.enabled = value;
  save_settings();  // unsaved, it holds for this run
  if (value && is_disarmed(mode)) user_rearm();
}

void HostLoopState::user_rearm() {
  ever_armed = false;
  arming_start_ms = api.tick_count64();
  backoff.deadline_ms.reset();
  if (!hook) {
    if (!install_mouse_hook()) {
      log(DiagEvent::hook_reinstall_failed("user"));
      return;
    }
    log(DiagEvent::hook_installed());
  }
  (void)reset_loop_state();
  log(DiagEvent::self_test_restarted("user"));
}

void HostLoopState::preset_change(std::uint8_t preset) {
  config.preset = preset;
  save_settings();
  const std::optional<Point> cursor = api.cursor_pos();
  engine::EnginePtr fresh = engine::build_engine(preset);
  if (cursor) {
    engine::reset_engine_at(fresh.get(), static_cast<double>(cursor->x), static_cast<double>(cursor->y));
  }
  engine::EnginePtr old;
  {
    auto s = loop_state_cell().try_borrow();
    if (!s) return;
    old = std::exchange((*s)->engine, std::move(fresh));
    (*s)->preset = preset;
    (*s)->steadiness.clear();
  }
  engine::drop_engine(std::move(old));
}

void HostLoopState::precision_hold(std::optional<bool> set_to) {
  // The key code comes from the settings and never changes during a run, so
  // the key is read before the loop state is taken.
  const bool key_down = key_is_down(api, config.precision_key_code);
  bool menu_hold = false;
  {
    auto s = loop_state_cell().try_borrow();
    if (!s) return;
    (*s)->menu_hold = set_to.value_or(!(*s)->menu_hold);
    menu_hold = (*s)->menu_hold;
    (*s)->precision_hold = menu_hold || key_down;
  }
  if (tray.icon) tray.icon->set_item_checked(TrayItem::precision, menu_hold);
}

}  // namespace calmhand::host
