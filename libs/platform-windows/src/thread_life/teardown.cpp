// Teardown: everything the host set up goes away, the hook before the loop
// state it reads, the tray last (it was the first thing built).

#include "host_thread_state.hpp"

#include "calmhand/platform-windows/hotkeys.hpp"

namespace calmhand::host {

void HostLoopState::teardown() {
  if (torn_down) return;
  torn_down = true;
  // 1. Wakes post nothing from now on.
  retire_host_thread(control);
  // A request stored after the loop's last pass (a preset chosen as the
  // quit came) was woken for in vain: the settings it changes are still
  // saved. Nothing else of a request matters to a host that is ending.
  const TakenRequests last = control.take_requests();
  const bool enabled_changes = last.enabled && *last.enabled != config.enabled;
  const bool preset_changes = last.preset && *last.preset != config.preset;
  if (enabled_changes) config.enabled = *last.enabled;
  if (preset_changes) config.preset = *last.preset;
  if (enabled_changes || preset_changes) save_settings();
  // 2.
  api.kill_window_timer(loop_window(), kControlTimerId);
  api.kill_window_timer(loop_window(), kStateTimerId);
  // 3.
  api.unregister_hotkey(loop_window(), kQuitHotkeyId);
  if (pause_hotkey) api.unregister_hotkey(loop_window(), kPauseHotkeyId);
  // 4.
  if (geometry_window) api.destroy_window(std::exchange(geometry_window, WindowHandle{}));
  // 5.
  if (hook) {
    api.unhook_mouse_hook(std::exchange(hook, HookHandle{}));
    log(DiagEvent::hook_removed());
  }
  // 6.
  if (auto state = loop_state_cell().take()) engine::drop_engine(std::move(state->engine));
  // 7.
  remove_balloon();
  // 8.
  log(DiagEvent::host_stopped());
  // 9.
  tray.icon.reset();
  // The hook is gone: whatever still waits for the writer is written now,
  // so nothing handed over is lost when the process ends right after.
  writer->drain_here();
  release_writer();
  // 10. The injector stays, idle, for the rest of the process.
}

}  // namespace calmhand::host
