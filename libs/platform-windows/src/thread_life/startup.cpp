// Host start-up, in the order that keeps the mouse safe: nothing is hooked
// before the tray (the visible way out) and the control loop's timers exist.

#include <cstdlib>
#include <fstream>
#include <system_error>

#include "calmhand/platform-windows/hotkeys.hpp"
#include "host_thread_state.hpp"

namespace calmhand::host {

namespace {

constexpr std::string_view kFirstRunMarker = "first-run.done";

std::string balloon_text(std::optional<std::string_view> quit_hotkey) {
  std::string text = "Find its icon under the ^ arrow near the clock. Quit any time ";
  if (quit_hotkey) {
    text += "with ";
    text += *quit_hotkey;
    text += ".";
  } else {
    text += "from its menu.";
  }
  return text;
}

}  // namespace

std::string fatal_start_message(const StartError& error) {
  std::string text;
  if (error.kind == StartError::Kind::Tray) {
    text =
        "CalmHand could not create its tray icon and will not start.\n\n"
        "Without the tray there would be no visible way to control or quit it, so nothing was installed and your "
        "mouse is untouched.\n\n"
        "Details: ";
  } else {
    text =
        "CalmHand could not start its Windows control loop and will not start.\n\n"
        "Your mouse is untouched. Please restart CalmHand; if this repeats, send feedback.\n\n"
        "Details: ";
  }
  text += error.detail;
  return text;
}

void show_fatal_start_error(WinApi& api, const std::filesystem::path& diag_path, const StartError& error) {
  write_diag_event(diag_path, error.kind == StartError::Kind::Tray ? DiagEvent::tray_failed()
                                                                   : DiagEvent::timer_failed());
  write_diag_event(diag_path, DiagEvent::host_stopped());
  api.message_box(WindowHandle{}, to_utf16(fatal_start_message(error)), u"CalmHand could not start",
                  kMbIconError | kMbOk);
  api.exit_process(1);
  std::abort();  // exit_process never returns; this only tells the compiler
}

bool HostLoopState::install_mouse_hook() {
  const ModuleHandle module = api.module_handle().value_or(ModuleHandle{});
  const HookHandle handle = api.set_mouse_hook(make_mouse_hook_proc(road()), module);
  if (!handle || handle.value == kAllOnesHandle) return false;
  hook = handle;
  return true;
}

void HostLoopState::show_first_run_balloon_if_due() {
  if (control.observer() != nullptr) return;
  std::error_code ec;
  const std::filesystem::path marker = env.data_dir / kFirstRunMarker;
  if (std::filesystem::exists(marker, ec) || ec) {
    // Exists, or cannot even be looked at: only a missing marker is due.
    if (!ec) return;
  }
  std::filesystem::create_directories(env.data_dir, ec);
  {
    std::ofstream out(marker, std::ios::binary | std::ios::trunc);
    out << "1";
  }  // failures are ignored: the balloon is shown anyway

  const auto module = api.module_handle();
  if (!module) return;
  api.register_window_class(*module, kBalloonClass, WindowProc{});
  const WindowHandle window =
      api.create_window(kBalloonClass, kBalloonClass, 0, Point{}, Point{}, WindowHandle{}, *module);
  if (!window) return;

  NotifyIconData d;
  d.window = window;
  d.id = kBalloonIconId;
  d.flags = kNifIcon | kNifTip | kNifInfo;
  d.icon = api.load_system_icon(kIdiInformation);
  d.tip = cut_utf16(u"CalmHand", kNotifyTipMax);
  d.info_title = cut_utf16(u"CalmHand is running", kNotifyInfoTitleMax);
  d.info = cut_utf16(to_utf16(balloon_text(tray.quit_hotkey)), kNotifyInfoMax);
  d.info_flags = kNiifInfo;
  if (api.notify_icon(NotifyAction::add, d)) {
    balloon = Balloon{window, kBalloonTicks};
  } else {
    api.destroy_window(window);
  }
}

void HostLoopState::remove_balloon() {
  if (!balloon) return;
  NotifyIconData d;
  d.window = balloon->window;
  d.id = kBalloonIconId;
  api.notify_icon(NotifyAction::remove, d);
  api.destroy_window(balloon->window);
  balloon.reset();
}

void HostLoopState::create_geometry_watch_window() {
  const auto module = api.module_handle();
  if (!module) return;
  HostControl* ctl = &control;
  WinApi* a = &api;
  WindowProc proc = [ctl, a](WindowHandle w, std::uint32_t message, WParam wp, LParam lp) {
    if (message == msg::kDisplayChange) ctl->display_changed.store(1);
    return a->default_window_proc(w, message, wp, lp);
  };
  api.register_window_class(*module, kGeometryWatchClass, proc);
  geometry_window =
      api.create_window(kGeometryWatchClass, kGeometryWatchClass, 0, Point{}, Point{}, WindowHandle{}, *module);
}

std::unique_ptr<HostLoop> HostLoop::start(HostEnvironment env) {
  auto owned = std::make_unique<HostLoopState>(std::move(env));
  HostLoopState& h = *owned;
  WinApi& api = h.api;

  // 1.
  h.diag_path = h.env.data_dir / "diag.jsonl";
  h.settings_path = h.env.data_dir / "settings.json";
  h.writer = h.env.writer != nullptr ? h.env.writer : &process_host_writer(&api);
  if (h.env.writer_held) {
    h.writer_held = true;  // the starter's hold, let go at the end of teardown
  } else {
    h.hold_writer();
  }
  // 2. The hook's points are physical pixels; a cursor position read by a
  // thread that is not per-monitor v2 aware is scaled on a scaled display,
  // and the probe and the engine's seeds would aim at the wrong pixel. The
  // process call fails when a manifest, an earlier call or a window of the
  // process set the awareness first, so the thread's own awareness is set
  // as well, and the log tells the awareness actually in effect.
  (void)api.set_dpi_awareness_per_monitor_v2();
  if (!api.thread_is_per_monitor_aware()) (void)api.set_thread_dpi_awareness_per_monitor_v2();
  h.log(api.thread_is_per_monitor_aware() ? DiagEvent::dpi_awareness_ok() : DiagEvent::dpi_awareness_failed());
  // 3.
  install_host_panic_hook(h.diag_path, h.writer);
  // 4.
  h.config = load_host_config(h.settings_path, BrokenSettings::move_aside);
  // 5.
  h.log(DiagEvent::host_started());

  // 6. and 7.
  const StartupWait wait = h.env.startup_wait ? h.env.startup_wait : message_wait(api);
  auto tray = build_tray(api, TrayMenuItems::initial(h.config.enabled), kInitialTrayColour, kInitialTrayState,
                         h.env.tray_retry, wait);
  if (!tray) {
    h.writer->drain_here();  // the lines before it come first
    show_fatal_start_error(api, h.diag_path, StartError{StartError::Kind::Tray, tray.error()});
  }
  h.tray = std::move(*tray);
  // The loop's timers, wake and hotkeys arrive on the tray's window; its
  // procedure hands them to the loop, also inside a menu's modal loop.
  h.tray.icon->set_loop_handler([&h](std::uint32_t message, WParam wparam, LParam lparam) {
    Message m;
    m.window = h.loop_window();
    m.message = message;
    m.wparam = wparam;
    m.lparam = lparam;
    h.handle_message(m);
  });
  h.log(DiagEvent::tray_built());
  h.log(h.tray.quit_hotkey ? DiagEvent::hotkey_registered() : DiagEvent::hotkey_unavailable());

  // 8.
  h.pause_hotkey = register_pause_hotkey(api, h.loop_window());
  if (!h.pause_hotkey) h.tray.icon->set_item_text(TrayItem::steadying, kSteadyingItemText);
  // 9.
  h.tray.icon->set_item_text(TrayItem::quit, quit_item_text(h.tray.quit_hotkey));
  // 10.
  h.show_first_run_balloon_if_due();

  // 11.
  const GeometryReading reading = read_desktop_geometry_into(api, [&h](const DiagEvent& e) { h.log(e); }, true);
  h.geometry = reading.geometry;
  h.geometry_virtualized = reading.virtualized;
  h.log(DiagEvent::virtual_screen(reading.geometry));

  // 12.
  engine::EnginePtr engine = engine::build_engine(h.config.preset);

  // 13.
  const Point cursor = api.cursor_pos().value_or(Point{});
  const StartAxis ax = normalise_start_axis(cursor.x, h.geometry.origin.x, h.geometry.size.x);
  const StartAxis ay = normalise_start_axis(cursor.y, h.geometry.origin.y, h.geometry.size.y);

  // 14.
  const std::uint64_t tick = api.tick_count64();
  LoopStateSeed seed;
  seed.enabled = h.config.enabled;
  seed.preset = h.config.preset;
  seed.precision_key_code = h.config.precision_key_code;
  seed.engine = std::move(engine);
  seed.geometry = h.geometry;
  seed.cursor_normalised = NormPoint{ax.normalised, ay.normalised};
  seed.cursor_round_trip = {ax.pixel, ay.pixel};
  seed.tick_ms = tick;
  (void)loop_state_cell().put(make_hook_loop_state(std::move(seed)));

  // 15.
  if (h.env.clock != nullptr) {
    h.clock = h.env.clock;
  } else {
    // The process's injector keeps using the clock after this run is over,
    // so it lives as long as the process does, like the injector.
    static const HostClock* const process_clock = new HostClock(api);
    h.clock = process_clock;
  }
  h.injector = h.env.injector != nullptr ? h.env.injector : &spawn_injector(api, *h.clock);

  // 16.
  publish_host_thread(h.control, api, h.loop_window().value);

  // 17.
  h.control_timer = api.set_window_timer(h.loop_window(), kControlTimerId, kControlTimerMs);
  h.state_timer = api.set_window_timer(h.loop_window(), kStateTimerId, kStateTimerMs);
  if (h.control_timer == 0 || h.state_timer == 0 || h.control_timer == h.state_timer) {
    std::string detail;
    if (h.control_timer == 0) {
      detail = "Windows did not create the control timer";
      if (h.state_timer != 0) api.kill_window_timer(h.loop_window(), kStateTimerId);
    } else if (h.state_timer == 0) {
      detail = "Windows did not create the state timer";
      api.kill_window_timer(h.loop_window(), kControlTimerId);
    } else {
      detail = "Windows returned the same id for both CalmHand timers";
      api.kill_window_timer(h.loop_window(), kControlTimerId);
    }
    h.writer->drain_here();
    show_fatal_start_error(api, h.diag_path, StartError{StartError::Kind::ControlLoop, detail});
  }

  // 18. Only the first installation raises the priority.
  if (h.install_mouse_hook()) {
    h.log(DiagEvent::hook_installed());
    api.set_thread_priority(kThreadPriorityTimeCritical);
  }

  // 19.
  h.create_geometry_watch_window();

  // 20.
  h.watchdog = WatchdogState::starting_at(tick);
  h.arming_start_ms = tick;
  h.failures_at_last_tick = h.injector->counters().send_input_failures.load();
  return std::unique_ptr<HostLoop>(new HostLoop(std::move(owned)));
}

}  // namespace calmhand::host
