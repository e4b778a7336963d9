/*
 * Tests write the public fields, pass the object wherever a WinApi is wanted, and afterwards read
 * back what the calls left in the records and counters. Time comes from three separate fields, for
 * the performance counter, the tick count and the system file time; none of them moves by itself
 * or pulls the others along, so a test sets each one its case depends on. SendInput results are
 * taken from a queue first and fall back to full success when it is empty. The fields have no
 * locking, so a test that used one object from several threads would have to order the access
 * itself.
 */
#pragma once
// A minimal scripted WinApi for unit tests of the input road: a settable
// clock, key state and SendInput outcome, and a record of what was sent.
// Everything the road never calls answers "failed" or nothing.

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <vector>

#include "calmhand/platform-windows/win_api.hpp"

namespace calmhand::host::testing {

class FakeWinApi : public WinApi {
 public:
  // Clock and keys.
  std::optional<std::int64_t> frequency = 10'000'000;
  // Counts in units of the frequency above: at 10,000,000 per second, 10 counts are one
  // microsecond.
  std::int64_t counter = 0;
  std::uint64_t ticks = 1000;
  // Starting at the epoch constant makes the wall clock read 0 ms of Unix time until a test moves
  // it.
  std::uint64_t file_time = kFileTimeUnixEpoch;
  std::map<std::uint32_t, bool> keys_down;
  // Counts calls rather than keys held, so a test can prove that a poll was skipped.
  int key_polls = 0;
  int tick_reads = 0;

  // SendInput: by default every input is inserted.
  std::deque<std::uint32_t> send_results;  // scripted results, consumed in order
  // Set by the test alone: a scripted short send_input does not change it, so a failure case needs
  // both fields prepared.
  std::uint32_t error_code = 0;
  std::vector<MouseInput> sent;
  // Stays at -1000 until set_thread_priority runs, which lets a test tell "not called" from a real
  // priority.
  int priority_set = -1000;

  // The factor 10 fits the default frequency; a test that sets another frequency has to move the
  // counter itself. The tick count and file time stay where they are.
  void advance_us(std::int64_t us) { counter += us * 10; }

  HookHandle set_mouse_hook(MouseHookProc, ModuleHandle) override { return {}; }
  bool unhook_mouse_hook(HookHandle) override { return false; }
  LResult call_next_hook(int, std::uint32_t, const MouseHookEvent&) override { return 0; }
  // A scripted result is returned as it stands, even when it differs from the number of inputs.
  // With one input and a scripted 0, nothing is recorded and 0 comes back, which is how SendInput
  // reports a blocked insertion.
  std::uint32_t send_input(std::span<const MouseInput> inputs) override {
    std::uint32_t n = static_cast<std::uint32_t>(inputs.size());
    if (!send_results.empty()) {
      n = send_results.front();
      send_results.pop_front();
    }
    // The second bound keeps a scripted result larger than the span from reading past its end.
    for (std::uint32_t i = 0; i < n && i < inputs.size(); ++i) sent.push_back(inputs[i]);
    return n;
  }
  std::uint32_t last_error() override { return error_code; }
  bool post_thread_message(ThreadId, std::uint32_t, WParam, LParam) override { return false; }
  bool post_message(WindowHandle, std::uint32_t, WParam, LParam) override { return false; }
  void post_quit_message(int) override {}
  // GetMessage returns -1 for an error, as distinct from 0 for WM_QUIT.
  int get_message(Message&) override { return -1; }
  bool peek_message(Message&, bool) override { return false; }
  bool translate_message(const Message&) override { return false; }
  LResult dispatch_message(const Message&) override { return 0; }
  LResult send_message(WindowHandle, std::uint32_t, WParam, LParam) override { return 0; }
  ThreadId current_thread_id() override { return 1; }
  TimerId set_timer(std::uint32_t) override { return 0; }
  bool kill_timer(TimerId) override { return false; }
  TimerId set_window_timer(WindowHandle, TimerId, std::uint32_t) override { return 0; }
  bool kill_window_timer(WindowHandle, TimerId) override { return false; }
  bool register_hotkey(WindowHandle, int, std::uint32_t, std::uint32_t) override { return false; }
  bool unregister_hotkey(WindowHandle, int) override { return false; }
  // Looks the key up with find, so polling an unknown key adds no entry to the map. The high bit
  // 0x8000 means the key is down now.
  std::uint16_t async_key_state(std::uint32_t vk) override {
    ++key_polls;
    auto it = keys_down.find(vk);
    return (it != keys_down.end() && it->second) ? 0x8000 : 0;
  }
  std::optional<Point> cursor_pos() override { return std::nullopt; }
  bool set_cursor_pos(Point) override { return false; }
  std::optional<Rect> clip_cursor_rect() override { return std::nullopt; }
  bool clip_cursor(std::optional<Rect>) override { return false; }
  std::optional<DisplayDevice> display_device(std::uint32_t) override { return std::nullopt; }
  std::optional<DisplayMode> display_mode(std::u16string_view) override { return std::nullopt; }
  int system_metric(int) override { return 0; }
  bool set_dpi_awareness_per_monitor_v2() override { return false; }
  bool set_thread_dpi_awareness_per_monitor_v2() override { return false; }
  bool thread_is_per_monitor_aware() override { return false; }
  std::optional<ModuleHandle> module_handle() override { return std::nullopt; }
  bool register_window_class(ModuleHandle, std::u16string_view, WindowProc) override { return false; }
  WindowHandle create_window(std::u16string_view, std::u16string_view, std::uint32_t, Point, Point, WindowHandle,
                             ModuleHandle) override {
    return {};
  }
  bool destroy_window(WindowHandle) override { return false; }
  LResult default_window_proc(WindowHandle, std::uint32_t, WParam, LParam) override { return 0; }
  std::uint32_t register_window_message(std::u16string_view) override { return 0; }
  bool set_foreground_window(WindowHandle) override { return false; }
  bool notify_icon(NotifyAction, const NotifyIconData&) override { return false; }
  IconHandle create_icon_from_rgba(std::int32_t, std::int32_t, std::span<const std::uint8_t>) override { return {}; }
  IconHandle load_system_icon(std::uint32_t) override { return {}; }
  bool destroy_icon(IconHandle) override { return false; }
  MenuHandle create_popup_menu() override { return {}; }
  bool append_menu(MenuHandle, std::uint32_t, std::uintptr_t, std::u16string_view) override { return false; }
  bool set_menu_item_text(MenuHandle, std::uintptr_t, std::u16string_view) override { return false; }
  bool check_menu_item(MenuHandle, std::uintptr_t, bool) override { return false; }
  bool destroy_menu(MenuHandle) override { return false; }
  std::uintptr_t track_popup_menu(MenuHandle, Point, WindowHandle) override { return 0; }
  int message_box(WindowHandle, std::u16string_view, std::u16string_view, std::uint32_t) override { return 0; }
  bool shell_open(std::u16string_view) override { return false; }
  // The function must not return, so an unexpected exit request ends the whole test process.
  [[noreturn]] void exit_process(std::uint32_t) override { std::abort(); }
  std::optional<std::int64_t> performance_frequency() override { return frequency; }
  std::int64_t performance_counter() override { return counter; }
  std::uint64_t tick_count64() override {
    ++tick_reads;
    return ticks;
  }
  std::uint64_t system_time_file_time() override { return file_time; }
  bool set_thread_priority(int priority) override {
    priority_set = priority;
    return true;
  }
  bool set_thread_description(std::u16string_view) override { return true; }
  std::optional<std::uint32_t> last_input_tick() override { return std::nullopt; }
};

}  // namespace calmhand::host::testing
