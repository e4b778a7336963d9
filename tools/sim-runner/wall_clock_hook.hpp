/*
 * Wraps another WinApi: set_mouse_hook puts a timing lambda between the desktop and the host's
 * hook procedure, and the other overrides hand their arguments to the inner object. The
 * measurements collect in two members for as long as the object lives, across reinstalled hooks.
 * run_session builds it around the simulation, gives it to the host and reads the two getters
 * after teardown. The object has to outlive the hook, because the lambda keeps a pointer to it.
 */
#pragma once
// The simulated desktop as the host sees it, with one addition: the wall
// clock time of every real move in the hook procedure is measured. The
// simulation's own clock stands still while the hook runs, so the host's
// processing histogram says nothing about this machine; this one does.

#include <chrono>
#include <cstdlib>
#include <utility>

#include "calmhand/platform-windows/echo_gate.hpp"
#include "calmhand/platform-windows/latency_histogram.hpp"
#include "calmhand/platform-windows/win_api.hpp"

namespace calmhand::sim_runner {

using namespace calmhand::host;

class WallClockHookTiming final : public WinApi {
 public:
  // Keeps a reference and owns nothing, so inner must outlive this object.
  explicit WallClockHookTiming(WinApi& inner) : inner_(inner) {}

  // Wall-clock processing time of real moves in the hook, in microseconds.
  const LatencyHistogram& real_move_wall_us() const { return wall_us_; }
  // Full nanoseconds, while the histogram gets whole microseconds; zero until a real move has been
  // timed.
  std::uint64_t slowest_real_move_ns() const { return slowest_ns_; }

  HookHandle set_mouse_hook(MouseHookProc proc, ModuleHandle module) override {
    // The host's procedure moves into the closure, which is what the inner object installs. Each
    // installation gets its own closure, yet they all add to the same histogram, so a hook put
    // back after a fault continues the count.
    MouseHookProc timed = [this, p = std::move(proc)](int code, std::uint32_t message, const MouseHookEvent& e) {
      // Negative codes are outside what a Windows hook procedure may process, and moves whose
      // extra_info own_event_sequence recognises are the host's own. Both still reach p; they are
      // only left out of the figures. The test runs before the clock starts, so it adds nothing to
      // the time.
      const bool real_move = code >= 0 && message == msg::kMouseMove && !own_event_sequence(e.extra_info);
      const auto started = std::chrono::steady_clock::now();
      // The span covers everything the procedure does before it returns, including calls it makes
      // back through this object, such as send_input or call_next_hook.
      const LResult result = p(code, message, e);
      if (real_move) {
        const auto ns = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started).count());
        // The division drops the fraction: 125900 ns is added as 125 us, while slowest_ns_ can
        // keep 125900, which print_run shows as 125.9 us.
        wall_us_.add(ns / 1000);
        if (ns > slowest_ns_) slowest_ns_ = ns;
      }
      // The procedure's result goes back unchanged, since on Windows it decides whether the event
      // is passed on or swallowed.
      return result;
    };
    // The inner handle is returned as it is, so unhook_mouse_hook can pass it straight back
    // without a translation table.
    return inner_.set_mouse_hook(std::move(timed), module);
  }

  bool unhook_mouse_hook(HookHandle hook) override { return inner_.unhook_mouse_hook(hook); }
  LResult call_next_hook(int code, std::uint32_t message, const MouseHookEvent& event) override { return inner_.call_next_hook(code, message, event); }
  std::uint32_t send_input(std::span<const MouseInput> inputs) override { return inner_.send_input(inputs); }
  // Each forwarder makes a single inner call, so the value still belongs to the call the host made
  // last.
  std::uint32_t last_error() override { return inner_.last_error(); }
  bool post_thread_message(ThreadId thread, std::uint32_t message, WParam wparam, LParam lparam) override { return inner_.post_thread_message(thread, message, wparam, lparam); }
  bool post_message(WindowHandle window, std::uint32_t message, WParam wparam, LParam lparam) override { return inner_.post_message(window, message, wparam, lparam); }
  void post_quit_message(int exit_code) override { inner_.post_quit_message(exit_code); }
  int get_message(Message& out) override { return inner_.get_message(out); }
  bool peek_message(Message& out, bool remove) override { return inner_.peek_message(out, remove); }
  bool translate_message(const Message& message) override { return inner_.translate_message(message); }
  LResult dispatch_message(const Message& message) override { return inner_.dispatch_message(message); }
  LResult send_message(WindowHandle window, std::uint32_t message, WParam wparam, LParam lparam) override { return inner_.send_message(window, message, wparam, lparam); }
  ThreadId current_thread_id() override { return inner_.current_thread_id(); }
  TimerId set_timer(std::uint32_t elapse_ms) override { return inner_.set_timer(elapse_ms); }
  bool kill_timer(TimerId timer) override { return inner_.kill_timer(timer); }
  TimerId set_window_timer(WindowHandle window, TimerId id, std::uint32_t elapse_ms) override {
    return inner_.set_window_timer(window, id, elapse_ms);
  }
  bool kill_window_timer(WindowHandle window, TimerId id) override { return inner_.kill_window_timer(window, id); }
  bool register_hotkey(WindowHandle window, int id, std::uint32_t modifiers, std::uint32_t virtual_key) override { return inner_.register_hotkey(window, id, modifiers, virtual_key); }
  bool unregister_hotkey(WindowHandle window, int id) override { return inner_.unregister_hotkey(window, id); }
  std::uint16_t async_key_state(std::uint32_t virtual_key) override { return inner_.async_key_state(virtual_key); }
  // An empty optional from the inner object passes through, so the host meets the same failure it
  // would meet without the wrapper.
  std::optional<Point> cursor_pos() override { return inner_.cursor_pos(); }
  bool set_cursor_pos(Point p) override { return inner_.set_cursor_pos(p); }
  std::optional<Rect> clip_cursor_rect() override { return inner_.clip_cursor_rect(); }
  bool clip_cursor(std::optional<Rect> rect) override { return inner_.clip_cursor(rect); }
  std::optional<DisplayDevice> display_device(std::uint32_t index) override { return inner_.display_device(index); }
  std::optional<DisplayMode> display_mode(std::u16string_view device_name) override { return inner_.display_mode(device_name); }
  int system_metric(int index) override { return inner_.system_metric(index); }
  bool set_dpi_awareness_per_monitor_v2() override { return inner_.set_dpi_awareness_per_monitor_v2(); }
  bool set_thread_dpi_awareness_per_monitor_v2() override { return inner_.set_thread_dpi_awareness_per_monitor_v2(); }
  bool thread_is_per_monitor_aware() override { return inner_.thread_is_per_monitor_aware(); }
  std::optional<ModuleHandle> module_handle() override { return inner_.module_handle(); }
  // The window procedure is handed on without a timer; only mouse hook calls are measured.
  bool register_window_class(ModuleHandle module, std::u16string_view class_name, WindowProc proc) override { return inner_.register_window_class(module, class_name, std::move(proc)); }
  WindowHandle create_window(std::u16string_view class_name, std::u16string_view title, std::uint32_t style, Point position, Point size, WindowHandle parent, ModuleHandle module) override { return inner_.create_window(class_name, title, style, position, size, parent, module); }
  bool destroy_window(WindowHandle window) override { return inner_.destroy_window(window); }
  LResult default_window_proc(WindowHandle window, std::uint32_t message, WParam wparam, LParam lparam) override { return inner_.default_window_proc(window, message, wparam, lparam); }
  std::uint32_t register_window_message(std::u16string_view name) override { return inner_.register_window_message(name); }
  bool set_foreground_window(WindowHandle window) override { return inner_.set_foreground_window(window); }
  bool notify_icon(NotifyAction action, const NotifyIconData& data) override { return inner_.notify_icon(action, data); }
  IconHandle create_icon_from_rgba(std::int32_t width, std::int32_t height, std::span<const std::uint8_t> rgba) override { return inner_.create_icon_from_rgba(width, height, rgba); }
  IconHandle load_system_icon(std::uint32_t id) override { return inner_.load_system_icon(id); }
  bool destroy_icon(IconHandle icon) override { return inner_.destroy_icon(icon); }
  MenuHandle create_popup_menu() override { return inner_.create_popup_menu(); }
  bool append_menu(MenuHandle menu, std::uint32_t flags, std::uintptr_t item_id, std::u16string_view text) override { return inner_.append_menu(menu, flags, item_id, text); }
  bool set_menu_item_text(MenuHandle menu, std::uintptr_t item_id, std::u16string_view text) override { return inner_.set_menu_item_text(menu, item_id, text); }
  bool check_menu_item(MenuHandle menu, std::uintptr_t item_id, bool checked) override { return inner_.check_menu_item(menu, item_id, checked); }
  bool destroy_menu(MenuHandle menu) override { return inner_.destroy_menu(menu); }
  std::uintptr_t track_popup_menu(MenuHandle menu, Point at, WindowHandle owner) override { return inner_.track_popup_menu(menu, at, owner); }
  int message_box(WindowHandle owner, std::u16string_view text, std::u16string_view caption, std::uint32_t flags) override { return inner_.message_box(owner, text, caption, flags); }
  bool shell_open(std::u16string_view url) override { return inner_.shell_open(url); }
  // Returning from a [[noreturn]] function is undefined behaviour, so the body must not be able to
  // reach its end.
  [[noreturn]] void exit_process(std::uint32_t exit_code) override {
    inner_.exit_process(exit_code);
    std::abort();  // never reached: the inner call does not return
  }
  std::optional<std::int64_t> performance_frequency() override { return inner_.performance_frequency(); }
  std::int64_t performance_counter() override { return inner_.performance_counter(); }
  // The time sources stay those of the inner object. run_session compares the host's back-off
  // deadline with sim.tick_count64(), which works because the host reads the same clock through
  // here.
  std::uint64_t tick_count64() override { return inner_.tick_count64(); }
  std::uint64_t system_time_file_time() override { return inner_.system_time_file_time(); }
  bool set_thread_priority(int priority) override { return inner_.set_thread_priority(priority); }
  bool set_thread_description(std::u16string_view name) override { return inner_.set_thread_description(name); }
  std::optional<std::uint32_t> last_input_tick() override { return inner_.last_input_tick(); }

 private:
  WinApi& inner_;
  // This and slowest_ns_ are written from inside the hook call without a lock, so read them on the
  // same thread or once the host has stopped.
  LatencyHistogram wall_us_;
  std::uint64_t slowest_ns_ = 0;
};

}  // namespace calmhand::sim_runner
