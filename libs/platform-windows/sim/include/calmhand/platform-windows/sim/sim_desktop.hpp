#pragma once
// A simulated Windows desktop: the WinApi of tests and of the Linux run
// command. Faithful where the host's logic depends on Windows:
//
// - One ordered input stream. A device move is relative: its position is the
//   cursor left by the events before it plus the delta, confined to the
//   displays and the clip. An event the hook swallows leaves the cursor
//   alone; one that passes moves it. An injected absolute move lands on the
//   pixel the real mapping gives, left + (n * width) / 65536 per axis.
// - Hook calls happen on the hooking thread only, while it retrieves
//   messages or inside a call marked "pumps" in win_api.hpp. Without a live
//   hook, input is applied at once.
// - The extra-information word is carried bit for bit; injected events carry
//   kLlmhfInjected.
// - SendInput can fail with an error code, insert only some events, drop
//   them silently or land them displaced; the hook can be removed silently.
// - Thread timers coalesce; hotkeys can be taken by another program; displays
//   can change (WM_DISPLAYCHANGE to top-level windows); the shell can restart
//   (the taskbar-created message to top-level windows, icons gone).
// - Virtual time: the tick count, the event time (32-bit, wrapping), the
//   performance counter with a settable frequency (0: the query fails) and
//   the system time all follow one microsecond clock that only the test
//   moves (advance_*), or that get_message moves while the driving thread
//   waits for a timer.
//
// Threads. The thread that creates the simulation drives it: tests run the
// host's steps on it, and its get_message never blocks (it moves virtual
// time to the next timer instead). Other threads may use it too (a mutex
// guards all state): their get_message waits for something to arrive.
// Callbacks (hook, window procedures, settle steps) always run without the
// internal lock held.
//
// Strict mode: with a loop-state probe set, every call made while the probe
// reports the host's loop state as held is recorded.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "calmhand/platform-windows/win_api.hpp"

namespace calmhand::host::sim {

// One display of the simulated desktop.
struct SimDisplay {
  SimDisplay() = default;
  SimDisplay(std::int32_t x_, std::int32_t y_, std::int32_t width_, std::int32_t height_, bool attached_ = true,
             bool mode_readable_ = true)
      : x(x_), y(y_), width(width_), height(height_), attached(attached_), mode_readable(mode_readable_) {}

  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 1920;
  std::int32_t height = 1080;
  bool attached = true;       // attached to the desktop
  bool mode_readable = true;  // its current mode can be read
};

// A process's DPI awareness as far as the simulation tells them apart.
enum class SimDpiAwareness : std::uint8_t { unaware, system_aware, per_monitor_v2 };

struct SimOptions {
  SimOptions() = default;
  explicit SimOptions(std::vector<SimDisplay> displays_, Point cursor_ = Point{960, 540})
      : displays(std::move(displays_)), cursor(cursor_) {}

  std::vector<SimDisplay> displays = std::vector<SimDisplay>(1);  // one 1920 x 1080 display
  Point cursor{960, 540};
  std::int64_t performance_frequency = 10'000'000;
  std::uint64_t start_tick_ms = 10'000'000;  // tick count when the simulation starts
  std::int64_t start_unix_ms = 1'767'225'600'000;  // 2026-01-01 00:00:00 UTC
  bool record_events = true;
  // The displays' scale in percent. A thread that is not per-monitor v2
  // aware reads the cursor position divided by it (logical pixels), while
  // the hook's points stay physical.
  std::uint32_t dpi_scale_percent = 100;
  // The awareness the program's manifest declares; none: no declaration.
  // Once the awareness is set, the process call fails.
  std::optional<SimDpiAwareness> manifest_awareness;
};

// What exit_process throws, so a test sees the fatal path end.
class ProcessExited : public std::exception {
 public:
  explicit ProcessExited(std::uint32_t code) : code_(code) {}
  std::uint32_t code() const { return code_; }
  const char* what() const noexcept override { return "simulated process exit"; }

 private:
  std::uint32_t code_;
};

// The driving thread's get_message found nothing to wait for.
class WouldBlockForever : public std::exception {
 public:
  const char* what() const noexcept override {
    return "simulated get_message has no message and no timer to wait for";
  }
};

enum class MouseButton : std::uint8_t { left, right, middle };

// One event of the input stream as it was handled.
struct StreamEvent {
  std::uint32_t message = 0;
  MouseHookEvent event;
  bool hooked = false;     // a hook procedure saw it
  bool swallowed = false;  // the hook swallowed it
  Point cursor_after;
  std::uint64_t tick_ms = 0;
};

// One input given to send_input, and whether it went into the stream.
struct SentInput {
  MouseInput input;
  bool inserted = false;
  std::uint64_t tick_ms = 0;
  ThreadId thread = 0;
};

enum class SendInputFault : std::uint8_t {
  none,      // every input inserted
  fail,      // nothing inserted, result 0, last error set
  partial,   // only `inserted` inputs inserted, last error set
  drop,      // reports all inserted, none reaches the stream
  displace,  // inserted, but absolute moves land `displacement` away
};

struct SendInputBehaviour {
  SendInputBehaviour() = default;
  SendInputBehaviour(SendInputFault fault_, std::uint32_t error_ = kErrorAccessDenied, std::uint32_t inserted_ = 0,
                     Point displacement_ = {})
      : fault(fault_), error(error_), inserted(inserted_), displacement(displacement_) {}

  SendInputFault fault = SendInputFault::none;
  std::uint32_t error = kErrorAccessDenied;
  std::uint32_t inserted = 0;
  Point displacement;
};

struct TrayIconRecord {
  WindowHandle window;
  std::uint32_t id = 0;
  std::uint32_t callback_message = 0;
  IconHandle icon;
  std::string tip;
  ThreadId thread = 0;
  std::uint32_t version = 0;  // set with NotifyAction::set_version
};

struct BalloonRecord {
  WindowHandle window;
  std::uint32_t id = 0;
  std::string title;
  std::string text;
  std::uint32_t info_flags = 0;
};

struct MenuItemRecord {
  std::uintptr_t id = 0;
  std::uint32_t flags = 0;
  std::string text;
  bool checked = false;
  bool separator() const { return (flags & kMfSeparator) != 0; }
  bool enabled() const { return (flags & (kMfGrayed | kMfDisabled)) == 0; }
};

struct HotkeyRecord {
  WindowHandle window;
  ThreadId thread = 0;
  int id = 0;
  std::uint32_t modifiers = 0;  // as registered, kModNoRepeat included
  std::uint32_t virtual_key = 0;
};

struct MessageBoxRecord {
  std::string text;
  std::string caption;
  std::uint32_t flags = 0;
  ThreadId thread = 0;
};

struct CallRecord {
  WinCall call{};
  ThreadId thread = 0;
  bool pumps = false;
};

class SimDesktop final : public WinApi {
 public:
  explicit SimDesktop(SimOptions options = {});
  ~SimDesktop() override;
  SimDesktop(const SimDesktop&) = delete;
  SimDesktop& operator=(const SimDesktop&) = delete;

  // ===== WinApi =====
  HookHandle set_mouse_hook(MouseHookProc proc, ModuleHandle module) override;
  bool unhook_mouse_hook(HookHandle hook) override;
  LResult call_next_hook(int code, std::uint32_t message, const MouseHookEvent& event) override;
  std::uint32_t send_input(std::span<const MouseInput> inputs) override;
  std::uint32_t last_error() override;
  bool post_thread_message(ThreadId thread, std::uint32_t message, WParam wparam, LParam lparam) override;
  bool post_message(WindowHandle window, std::uint32_t message, WParam wparam, LParam lparam) override;
  void post_quit_message(int exit_code) override;
  int get_message(Message& out) override;
  bool peek_message(Message& out, bool remove) override;
  bool translate_message(const Message& message) override;
  LResult dispatch_message(const Message& message) override;
  LResult send_message(WindowHandle window, std::uint32_t message, WParam wparam, LParam lparam) override;
  ThreadId current_thread_id() override;
  TimerId set_timer(std::uint32_t elapse_ms) override;
  bool kill_timer(TimerId timer) override;
  bool register_hotkey(WindowHandle window, int id, std::uint32_t modifiers, std::uint32_t virtual_key) override;
  bool unregister_hotkey(WindowHandle window, int id) override;
  std::uint16_t async_key_state(std::uint32_t virtual_key) override;
  std::optional<Point> cursor_pos() override;
  bool set_cursor_pos(Point p) override;
  std::optional<Rect> clip_cursor_rect() override;
  bool clip_cursor(std::optional<Rect> rect) override;
  std::optional<DisplayDevice> display_device(std::uint32_t index) override;
  std::optional<DisplayMode> display_mode(std::u16string_view device_name) override;
  int system_metric(int index) override;
  bool set_dpi_awareness_per_monitor_v2() override;
  std::optional<ModuleHandle> module_handle() override;
  bool register_window_class(ModuleHandle module, std::u16string_view class_name, WindowProc proc) override;
  WindowHandle create_window(std::u16string_view class_name, std::u16string_view title, std::uint32_t style,
                             Point position, Point size, WindowHandle parent, ModuleHandle module) override;
  bool destroy_window(WindowHandle window) override;
  LResult default_window_proc(WindowHandle window, std::uint32_t message, WParam wparam, LParam lparam) override;
  std::uint32_t register_window_message(std::u16string_view name) override;
  bool set_foreground_window(WindowHandle window) override;
  bool notify_icon(NotifyAction action, const NotifyIconData& data) override;
  IconHandle create_icon_from_rgba(std::int32_t width, std::int32_t height,
                                   std::span<const std::uint8_t> rgba) override;
  IconHandle load_system_icon(std::uint32_t id) override;
  bool destroy_icon(IconHandle icon) override;
  MenuHandle create_popup_menu() override;
  bool append_menu(MenuHandle menu, std::uint32_t flags, std::uintptr_t item_id, std::u16string_view text) override;
  bool set_menu_item_text(MenuHandle menu, std::uintptr_t item_id, std::u16string_view text) override;
  bool check_menu_item(MenuHandle menu, std::uintptr_t item_id, bool checked) override;
  bool destroy_menu(MenuHandle menu) override;
  std::uintptr_t track_popup_menu(MenuHandle menu, Point at, WindowHandle owner) override;
  int message_box(WindowHandle owner, std::u16string_view text, std::u16string_view caption,
                  std::uint32_t flags) override;
  bool shell_open(std::u16string_view url) override;
  [[noreturn]] void exit_process(std::uint32_t exit_code) override;
  std::optional<std::int64_t> performance_frequency() override;
  std::int64_t performance_counter() override;
  std::uint64_t tick_count64() override;
  std::uint64_t system_time_file_time() override;
  bool set_thread_priority(int priority) override;
  bool set_thread_description(std::u16string_view name) override;
  std::optional<std::uint32_t> last_input_tick() override;
  TimerId set_window_timer(WindowHandle window, TimerId id, std::uint32_t elapse_ms) override;
  bool kill_window_timer(WindowHandle window, TimerId id) override;
  bool set_thread_dpi_awareness_per_monitor_v2() override;
  bool thread_is_per_monitor_aware() override;

  // ===== Test API: time and settling =====
  std::uint64_t now_us() const;
  // Moves virtual time forward, stopping at every timer expiry on the way
  // to settle; settles at the end.
  void advance_us(std::uint64_t us);
  void advance_ms(std::uint64_t ms) { advance_us(ms * 1000); }
  // Delivers pending input (hook calls) and sent messages, and runs the
  // settle steps, until nothing more happens. True when anything happened.
  // From a thread that does not own the hook it waits (up to a second of
  // real time) until the hook's thread has taken the pending input.
  bool settle();
  // A step run by settle(), e.g. the injector's take-and-send or the host's
  // pump-one-message. It returns whether it did anything. Returns a token.
  int add_settle_step(std::function<bool()> step);
  // Registers a step that calls `pump_one` while `thread` has a message it
  // could retrieve (the host loop's "pump one message").
  int add_pump_step(ThreadId thread, std::function<void()> pump_one);
  void remove_settle_step(int token);
  // Whether get_message on `thread` would return at once.
  bool has_retrievable_message(ThreadId thread);
  // The simulated thread id of the calling thread (same as current_thread_id,
  // but not counted as a platform call).
  ThreadId thread_id_of_caller();

  void set_performance_frequency(std::int64_t frequency);  // <= 0: query fails
  // Added to the tick count for the 32-bit event time, to test its wrap.
  void set_event_time_offset(std::uint32_t offset);
  void set_system_time_unix_ms(std::int64_t unix_ms);  // negative: before 1970

  // ===== Test API: input =====
  // A relative device move, as from a real mouse.
  void move_mouse(std::int32_t dx, std::int32_t dy);
  // A device move to a pixel (as from a pen or tablet), confined like any.
  void move_mouse_to(Point p);
  void press_button(MouseButton button);
  void release_button(MouseButton button);
  void click(MouseButton button);
  void wheel(std::int32_t delta);
  void set_key_down(std::uint32_t virtual_key, bool down);
  // A key pressed and released: keyboard input, no mouse event.
  void type_key(std::uint32_t virtual_key);
  // AltGr held and a key typed, as layouts with AltGr report it: left Ctrl
  // and right Alt go down (so Ctrl+Alt hotkeys fire), then the key. AltGr
  // stays down until release_altgr. True when a hotkey received it.
  bool press_altgr_chord(std::uint32_t virtual_key);
  void release_altgr();
  Point cursor();
  // Puts the cursor somewhere directly (not an input event).
  void place_cursor(Point p);
  std::size_t pending_input();
  std::vector<StreamEvent> events();
  std::vector<SentInput> sent_inputs();
  void clear_records();
  void set_recording(bool on);

  // ===== Test API: hook =====
  // The next `count` installs fail with `error`.
  void fail_hook_installs(int count, std::uint32_t error = kErrorAccessDenied);
  // Every live hook stops receiving calls, as when Windows drops a hook that
  // took too long; the host is not told.
  void remove_hooks_silently();
  // Live hooks (installed and not removed silently).
  std::size_t live_hook_count();
  std::size_t hook_install_count();

  // ===== Test API: injection =====
  // The next `times` send_input calls behave this way.
  void script_send_input(SendInputBehaviour behaviour, int times = 1);
  // Every later call behaves this way (after the scripted ones).
  void set_send_input_behaviour(SendInputBehaviour behaviour);

  // ===== Test API: displays =====
  void set_displays(std::vector<SimDisplay> displays);
  // What GetSystemMetrics reports for the virtual screen; none: the displays'
  // bounding box (a process that is not DPI aware sees other numbers).
  // GetClipCursor answers in the same numbers: the clip, or with none the
  // whole screen, scaled from the displays' bounding box onto this one.
  void set_reported_virtual_screen(std::optional<Rect> rect);
  // set_displays, then WM_DISPLAYCHANGE to every top-level window.
  void change_displays(std::vector<SimDisplay> displays);
  // Both the process and the thread awareness calls fail.
  void fail_dpi_awareness(bool fail);
  // Another program confines the cursor (none releases it).
  void set_clip(std::optional<Rect> rect);
  void fail_cursor_pos(bool fail);
  void fail_clip_cursor_rect(bool fail);

  // ===== Test API: hotkeys, timers, threads =====
  // Another program holds this combination (kModNoRepeat ignored).
  void take_hotkey(std::uint32_t modifiers, std::uint32_t virtual_key);
  // Presses a combination: true when a registration received WM_HOTKEY.
  bool press_hotkey(std::uint32_t modifiers, std::uint32_t virtual_key);
  std::vector<HotkeyRecord> hotkeys();
  // The next set_timer calls return these identifiers in turn (0 fails;
  // an identifier already in use replaces that timer).
  void script_timer_ids(std::vector<TimerId> ids);
  std::size_t timer_count();
  int thread_priority(ThreadId thread);
  void fail_thread_priority(bool fail);
  std::u16string thread_description(ThreadId thread);
  // The next get_message call on any thread fails with -1.
  void fail_next_get_message();
  // Overrides GetLastInputInfo's tick (none: follow the input stream).
  void set_last_input_tick(std::optional<std::uint32_t> tick);
  void fail_last_input_info(bool fail);

  // ===== Test API: windows, shell, tray, menus =====
  void fail_module_handle(bool fail);
  void fail_window_creation(std::u16string class_name);
  std::vector<WindowHandle> windows();
  std::optional<std::u16string> window_class(WindowHandle window);
  // The next `count` NIM_ADD calls fail.
  void fail_tray_adds(int count);
  // The next `count` NIM_ADD calls report failure (a time-out, as when the
  // shell is slow at logon) although the icon was added.
  void fail_tray_adds_but_add(int count);
  // The next `count` icon creations fail.
  void fail_icon_creations(int count);
  void fail_menu_creation(bool fail);
  // Explorer restarts: every icon leaves the notification area, then the
  // taskbar-created message is sent to every top-level window.
  void restart_shell();
  std::vector<TrayIconRecord> tray_icons();
  std::vector<BalloonRecord> balloons();
  // The shell reports a mouse message (msg::kLButtonUp, ...) on an icon: the
  // icon's callback message is posted to its window (wparam the icon id,
  // lparam the mouse message).
  bool click_tray_icon(WindowHandle window, std::uint32_t id, std::uint32_t mouse_message);
  std::vector<std::uint8_t> icon_pixels(IconHandle icon);
  std::size_t live_icon_count();
  std::vector<MenuItemRecord> menu_items(MenuHandle menu);
  // The next track_popup_menu returns this item (once).
  void choose_next_menu_item(std::uintptr_t item_id);
  // The next menu stays open for `ms` of virtual time running its modal
  // loop, as a user looking at it: window messages are dispatched, messages
  // posted to no window (thread timers, thread wakes, hotkeys without a
  // window) are dropped, tray clicks go to the menu, and the quit message
  // closes it and stays queued. `while_open` runs once as it opens.
  void hold_next_menu_open(std::uint64_t ms, std::function<void()> while_open = {});
  bool menu_open();
  std::uint64_t thread_messages_dropped_by_menus();
  std::size_t menus_shown();
  std::vector<MessageBoxRecord> message_boxes();
  std::vector<std::string> opened_urls();
  std::optional<std::uint32_t> exit_code();

  // ===== Test API: strict mode and call counts =====
  // A probe answering whether the host's loop state is held right now.
  void set_loop_state_probe(std::function<bool()> probe);
  std::vector<CallRecord> calls_while_held();
  std::vector<CallRecord> pumping_calls_while_held();
  std::uint64_t call_count(WinCall call) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace calmhand::host::sim
