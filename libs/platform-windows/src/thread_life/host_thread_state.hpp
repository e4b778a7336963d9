#pragma once
// The host thread's own state for one run: what start-up created and the
// loop values of the message loop and the control tick. Only the host
// thread touches it.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "calmhand/platform-windows/control.hpp"
#include "calmhand/platform-windows/diag.hpp"
#include "calmhand/platform-windows/geometry.hpp"
#include "calmhand/platform-windows/hook_loop_state.hpp"
#include "calmhand/platform-windows/hook_proc.hpp"
#include "calmhand/platform-windows/host_thread.hpp"
#include "calmhand/platform-windows/host_writer.hpp"
#include "calmhand/platform-windows/injector.hpp"
#include "calmhand/platform-windows/settings.hpp"
#include "calmhand/platform-windows/tray_status.hpp"
#include "calmhand/platform-windows/watchdog.hpp"
#include "calmhand/platform-windows/win_api.hpp"

namespace calmhand::host {

inline constexpr std::uint32_t kControlTimerMs = 250;
// The identifiers asked for; the loop compares with what SetTimer returned.
inline constexpr TimerId kControlTimerId = 1;
inline constexpr TimerId kStateTimerId = 2;
inline constexpr std::uint32_t kStateTimerMs = 25;
inline constexpr std::uint32_t kBalloonTicks = 40;
inline constexpr std::uint64_t kMovingWithinMs = 600;
inline constexpr std::uint64_t kCounterLogStep = 500;
inline constexpr std::string_view kHostVersion = "0.1.0";
inline constexpr std::u16string_view kGeometryWatchClass = u"CalmHandGeometryWatch";
inline constexpr std::u16string_view kBalloonClass = u"CalmHandBalloonHost";
inline constexpr std::uint32_t kBalloonIconId = 2;

struct Balloon {
  WindowHandle window;
  std::uint32_t countdown = kBalloonTicks;
};

// Last values written by the periodic diagnostics, so each is written again
// only when it grew.
struct PeriodicDiagMemory {
  bool events_flowing_logged = false;
  std::uint64_t echo_mismatches = 0;
  std::uint64_t suspensions = 0;
  std::optional<std::uint64_t> injects_issued;
  std::optional<std::uint64_t> echoes_seen;
  std::uint64_t send_input_failures = 0;
};

struct HostLoopState {
  HostEnvironment env;
  WinApi& api;
  HostControl& control;
  const HostClock* clock = nullptr;
  Injector* injector = nullptr;
  HostWriter* writer = nullptr;
  std::filesystem::path diag_path;
  std::filesystem::path settings_path;

  HostConfig config;
  HostTray tray;
  TrayShown shown;
  std::optional<std::string_view> pause_hotkey;
  std::optional<Balloon> balloon;
  TimerId control_timer = 0;
  TimerId state_timer = 0;
  HookHandle hook;
  WindowHandle geometry_window;

  // Loop values of the control tick.
  DesktopGeometry geometry;  // the host's own copy, for clip and probe bounds
  bool geometry_virtualized = false;
  Rect last_clip;
  WatchdogState watchdog;
  HookBackoff backoff;
  std::uint64_t arming_start_ms = 0;
  bool ever_armed = false;
  std::uint64_t failures_at_last_tick = 0;
  PeriodicDiagMemory logged;
  std::optional<std::string> last_mode_text;

  bool loop_ended = false;
  bool torn_down = false;

  HostLoopState(HostEnvironment e)
      : env(std::move(e)), api(*env.api), control(*env.control) {}
  ~HostLoopState() { release_writer(); }
  HostLoopState(const HostLoopState&) = delete;
  HostLoopState& operator=(const HostLoopState&) = delete;

  // From its start (its starter's hold, else its start-up's) to the end of
  // teardown the host holds its writer, so the exit can wait for
  // everything it handed over (a start-up that never reaches teardown lets
  // it go when the state goes).
  bool writer_held = false;
  void hold_writer() {
    writer->hold_for_host();
    writer_held = true;
  }
  void release_writer() {
    if (writer_held) writer->release_for_host();
    writer_held = false;
  }

  // Both only hand the work to the writer: this thread runs the mouse hook.
  // The window of the tray, which also carries the loop's own messages.
  WindowHandle loop_window() const { return tray.icon ? tray.icon->window() : WindowHandle{}; }
  void log(const DiagEvent& event) const { writer->write_line(diag_path, event); }
  void save_settings() const { writer->save_settings(settings_path, config); }
  InputRoad road() const { return InputRoad{&api, &control, injector, clock}; }

  // --- start-up ---
  bool install_mouse_hook();
  void show_first_run_balloon_if_due();
  // Removes the balloon's icon and its window, if it is still shown.
  void remove_balloon();
  void create_geometry_watch_window();

  // --- the loop ---
  void handle_message(const Message& m);
  void handle_tray_icon_events();
  // False when a stop request ended the pass.
  bool common_pass();
  void steadying_switch(std::optional<bool> set_to);
  void user_rearm();
  void preset_change(std::uint8_t preset);
  void precision_hold(std::optional<bool> set_to);
  void status_publication();
  void status_snapshot();
  void send_host_event(HostEvent event);

  // --- the control tick ---
  void control_tick();
  bool send_liveness_probe();
  void restart_in_place();

  // --- teardown ---
  void teardown();
};

}  // namespace calmhand::host
