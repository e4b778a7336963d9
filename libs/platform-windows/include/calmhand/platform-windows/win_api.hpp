#pragma once
// Everything the input host takes from Windows, as one abstract interface.
//
// The host never includes a Windows header: it talks to this interface. The
// simulated desktop (sim/) implements it for tests and the Linux run command;
// the Win32 backend (win32/) forwards each call to the function of the same
// shape. Values that cross the interface (message ids, flags, virtual-key
// codes, metric indices, error codes) are the numbers Windows uses, so the
// backend passes them through unchanged.
//
// Calls that can pump messages. Windows delivers low-level mouse hook calls
// as messages sent to the hooking thread, and a thread handles incoming sent
// messages whenever it retrieves messages or waits inside a call that sends
// one itself. Such calls are marked "pumps" below (and in call_can_pump):
// the hook procedure may run inside them, so the host must never make one
// while it holds the hook loop state. The simulated desktop delivers pending
// hook calls inside exactly these calls, and its strict mode records every
// call made while the loop state is held.
//
// Threads: every call may be made from any thread unless it says otherwise;
// the per-thread ones (messages, thread timers, hotkeys without a window,
// last error, priority) act on the calling thread like their Windows models.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace calmhand::host {

// ---------------------------------------------------------------------------
// Plain values

struct Point {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

// Right and bottom are exclusive, as in Windows.
struct Rect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

// Opaque handles. 0 is "none" for every kind.
struct HookHandle {
  std::uintptr_t value = 0;
  explicit operator bool() const { return value != 0; }
  friend bool operator==(const HookHandle&, const HookHandle&) = default;
};
struct WindowHandle {
  std::uintptr_t value = 0;
  explicit operator bool() const { return value != 0; }
  friend bool operator==(const WindowHandle&, const WindowHandle&) = default;
};
struct MenuHandle {
  std::uintptr_t value = 0;
  explicit operator bool() const { return value != 0; }
  friend bool operator==(const MenuHandle&, const MenuHandle&) = default;
};
struct IconHandle {
  std::uintptr_t value = 0;
  explicit operator bool() const { return value != 0; }
  friend bool operator==(const IconHandle&, const IconHandle&) = default;
};
struct ModuleHandle {
  std::uintptr_t value = 0;
  explicit operator bool() const { return value != 0; }
  friend bool operator==(const ModuleHandle&, const ModuleHandle&) = default;
};

// A handle value of all ones, which the host treats as a failed hook install.
inline constexpr std::uintptr_t kAllOnesHandle = ~std::uintptr_t{0};

// The parent that makes a window message-only (it receives posted and sent
// messages but no broadcasts such as the shell's taskbar-created message or
// the display change).
inline constexpr WindowHandle kMessageOnlyParent{static_cast<std::uintptr_t>(-3)};

using ThreadId = std::uint32_t;
using TimerId = std::uintptr_t;
using LResult = std::intptr_t;
using WParam = std::uintptr_t;
using LParam = std::intptr_t;

// ---------------------------------------------------------------------------
// Numbers shared with Windows

namespace msg {
inline constexpr std::uint32_t kNull = 0x0000;
inline constexpr std::uint32_t kCreate = 0x0001;
inline constexpr std::uint32_t kDestroy = 0x0002;
inline constexpr std::uint32_t kClose = 0x0010;
inline constexpr std::uint32_t kQuit = 0x0012;
inline constexpr std::uint32_t kContextMenu = 0x007B;
inline constexpr std::uint32_t kDisplayChange = 0x007E;
inline constexpr std::uint32_t kCommand = 0x0111;
inline constexpr std::uint32_t kTimer = 0x0113;
inline constexpr std::uint32_t kMouseMove = 0x0200;
inline constexpr std::uint32_t kLButtonDown = 0x0201;
inline constexpr std::uint32_t kLButtonUp = 0x0202;
inline constexpr std::uint32_t kLButtonDblClk = 0x0203;
inline constexpr std::uint32_t kRButtonDown = 0x0204;
inline constexpr std::uint32_t kRButtonUp = 0x0205;
inline constexpr std::uint32_t kRButtonDblClk = 0x0206;
inline constexpr std::uint32_t kMButtonDown = 0x0207;
inline constexpr std::uint32_t kMButtonUp = 0x0208;
inline constexpr std::uint32_t kMButtonDblClk = 0x0209;
inline constexpr std::uint32_t kMouseWheel = 0x020A;
inline constexpr std::uint32_t kXButtonDown = 0x020B;
inline constexpr std::uint32_t kXButtonUp = 0x020C;
inline constexpr std::uint32_t kMouseHWheel = 0x020E;
inline constexpr std::uint32_t kHotkey = 0x0312;
inline constexpr std::uint32_t kUser = 0x0400;
// Version-4 notification-area events (in the low word of the callback's
// lparam): a left click or a keyboard selection of the icon.
inline constexpr std::uint32_t kNinSelect = kUser + 0;
inline constexpr std::uint32_t kNinKeySelect = kUser + 1;
inline constexpr std::uint32_t kApp = 0x8000;
// The wake message the host posts to itself (WM_APP + 1).
inline constexpr std::uint32_t kHostWake = kApp + 1;
}  // namespace msg

// Hook code of a low-level hook call that carries an event (HC_ACTION).
inline constexpr int kHookCodeAction = 0;

// MouseHookEvent::flags.
inline constexpr std::uint32_t kLlmhfInjected = 0x00000001;
inline constexpr std::uint32_t kLlmhfLowerIlInjected = 0x00000002;

// MouseInput::flags.
inline constexpr std::uint32_t kMouseEventMove = 0x0001;
inline constexpr std::uint32_t kMouseEventLeftDown = 0x0002;
inline constexpr std::uint32_t kMouseEventLeftUp = 0x0004;
inline constexpr std::uint32_t kMouseEventRightDown = 0x0008;
inline constexpr std::uint32_t kMouseEventRightUp = 0x0010;
inline constexpr std::uint32_t kMouseEventMiddleDown = 0x0020;
inline constexpr std::uint32_t kMouseEventMiddleUp = 0x0040;
inline constexpr std::uint32_t kMouseEventVirtualDesk = 0x4000;
inline constexpr std::uint32_t kMouseEventAbsolute = 0x8000;
// An absolute move on the whole virtual desktop, as the host injects it.
inline constexpr std::uint32_t kMouseEventAbsoluteDesktopMove =
    kMouseEventMove | kMouseEventVirtualDesk | kMouseEventAbsolute;

// Hotkey modifiers.
inline constexpr std::uint32_t kModAlt = 0x0001;
inline constexpr std::uint32_t kModControl = 0x0002;
inline constexpr std::uint32_t kModShift = 0x0004;
inline constexpr std::uint32_t kModWin = 0x0008;
inline constexpr std::uint32_t kModNoRepeat = 0x4000;

// Virtual-key codes the host uses.
inline constexpr std::uint32_t kVkShift = 0x10;
inline constexpr std::uint32_t kVkControl = 0x11;
inline constexpr std::uint32_t kVkMenu = 0x12;  // Alt
inline constexpr std::uint32_t kVkM = 0x4D;
inline constexpr std::uint32_t kVkP = 0x50;
inline constexpr std::uint32_t kVkLControl = 0xA2;
inline constexpr std::uint32_t kVkRControl = 0xA3;
inline constexpr std::uint32_t kVkLMenu = 0xA4;
// The right Alt key, which layouts with AltGr report as Ctrl+Alt.
inline constexpr std::uint32_t kVkRMenu = 0xA5;

// System metric indices.
inline constexpr int kSmCxScreen = 0;
inline constexpr int kSmCyScreen = 1;
inline constexpr int kSmXVirtualScreen = 76;
inline constexpr int kSmYVirtualScreen = 77;
inline constexpr int kSmCxVirtualScreen = 78;
inline constexpr int kSmCyVirtualScreen = 79;

// Thread priorities.
inline constexpr int kThreadPriorityNormal = 0;
inline constexpr int kThreadPriorityHighest = 2;
inline constexpr int kThreadPriorityTimeCritical = 15;

// Notification-area icon (NOTIFYICONDATA) flags and info flags.
inline constexpr std::uint32_t kNifMessage = 0x01;
inline constexpr std::uint32_t kNifIcon = 0x02;
inline constexpr std::uint32_t kNifTip = 0x04;
inline constexpr std::uint32_t kNifInfo = 0x10;
inline constexpr std::uint32_t kNiifNone = 0x0;
inline constexpr std::uint32_t kNiifInfo = 0x1;
inline constexpr std::uint32_t kNiifError = 0x3;
// The notification-area behaviour an icon asks for with set_version: its
// callback gets the event in the low word of lparam and the icon's anchor
// point in wparam, and the context-menu event on a right click or Shift+F10.
inline constexpr std::uint32_t kNotifyIconVersion4 = 4;
// Field sizes of the record in UTF-16 units, without the terminating zero.
inline constexpr std::size_t kNotifyTipMax = 127;
inline constexpr std::size_t kNotifyInfoMax = 255;
inline constexpr std::size_t kNotifyInfoTitleMax = 63;

// Menu item flags.
inline constexpr std::uint32_t kMfString = 0x0000;
inline constexpr std::uint32_t kMfGrayed = 0x0001;
inline constexpr std::uint32_t kMfDisabled = 0x0002;
inline constexpr std::uint32_t kMfChecked = 0x0008;
inline constexpr std::uint32_t kMfSeparator = 0x0800;

// Message box flags and results.
inline constexpr std::uint32_t kMbOk = 0x0000;
inline constexpr std::uint32_t kMbIconError = 0x0010;
inline constexpr std::uint32_t kMbIconInformation = 0x0040;
inline constexpr int kIdOk = 1;

// System icons.
inline constexpr std::uint32_t kIdiInformation = 32516;

// Error codes the simulated desktop reports and the host may meet.
inline constexpr std::uint32_t kErrorAccessDenied = 5;
inline constexpr std::uint32_t kErrorInvalidHandle = 6;
inline constexpr std::uint32_t kErrorNotEnoughMemory = 8;
inline constexpr std::uint32_t kErrorInvalidParameter = 87;
inline constexpr std::uint32_t kErrorClassAlreadyExists = 1410;
inline constexpr std::uint32_t kErrorHotkeyAlreadyRegistered = 1409;
inline constexpr std::uint32_t kErrorInvalidHookHandle = 1404;
inline constexpr std::uint32_t kErrorTimeout = 1460;

// Windows file time (100 ns units since 1601-01-01) of 1970-01-01.
inline constexpr std::uint64_t kFileTimeUnixEpoch = 116444736000000000ULL;

// Unix milliseconds of a Windows file time; 0 before 1970.
constexpr std::uint64_t unix_ms_from_file_time(std::uint64_t file_time) {
  if (file_time < kFileTimeUnixEpoch) return 0;
  return (file_time - kFileTimeUnixEpoch) / 10000ULL;
}

// ---------------------------------------------------------------------------
// Records

// The low-level mouse event record (MSLLHOOKSTRUCT).
struct MouseHookEvent {
  Point pt;                       // where the cursor goes if the event passes
  std::uint32_t mouse_data = 0;   // wheel delta or X button, high word
  std::uint32_t flags = 0;        // kLlmhfInjected for injected events
  std::uint32_t time = 0;         // tick count in ms, wraps at 2^32
  std::uintptr_t extra_info = 0;  // carried bit for bit from the injector
};

// The procedure of the low-level mouse hook: hook code, message identifier
// (msg::kMouseMove, msg::kLButtonDown, ...), the event. A non-zero result
// swallows the event; to pass it the procedure returns call_next_hook(...).
using MouseHookProc = std::function<LResult(int code, std::uint32_t message, const MouseHookEvent& event)>;

// One mouse input of SendInput (INPUT of type mouse).
struct MouseInput {
  std::int32_t dx = 0;
  std::int32_t dy = 0;
  std::uint32_t mouse_data = 0;
  std::uint32_t flags = 0;
  std::uint32_t time = 0;  // 0: the system stamps its own tick count
  std::uintptr_t extra_info = 0;
};

// One retrieved message (MSG).
struct Message {
  WindowHandle window;  // none for thread messages
  std::uint32_t message = 0;
  WParam wparam = 0;
  LParam lparam = 0;
  std::uint32_t time = 0;
  Point pt;
};

// A window procedure. An empty function means the default window procedure.
using WindowProc = std::function<LResult(WindowHandle window, std::uint32_t message, WParam wparam, LParam lparam)>;

// What EnumDisplayDevicesW reports of one display device.
struct DisplayDevice {
  std::u16string name;  // device name, passed back to display_mode
  bool attached_to_desktop = false;
};

// The current mode of a display (EnumDisplaySettingsExW, ENUM_CURRENT_SETTINGS).
struct DisplayMode {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

// A notification-area icon record (NOTIFYICONDATAW). The texts are UTF-16;
// the caller cuts them to the field sizes above.
struct NotifyIconData {
  WindowHandle window;
  std::uint32_t id = 0;
  std::uint32_t flags = 0;             // kNif*
  std::uint32_t callback_message = 0;  // with kNifMessage
  IconHandle icon;                     // with kNifIcon
  std::u16string tip;                  // with kNifTip
  std::u16string info;                 // balloon text, with kNifInfo
  std::u16string info_title;           // balloon title, with kNifInfo
  std::uint32_t info_flags = 0;        // kNiif*
  std::uint32_t version = 0;           // with NotifyAction::set_version
};

enum class NotifyAction : std::uint32_t { add = 0, modify = 1, remove = 2, set_version = 4 };

// ---------------------------------------------------------------------------
// The calls, for the strict mode's records and for call_can_pump.

enum class WinCall : std::uint8_t {
  set_mouse_hook,
  unhook_mouse_hook,
  call_next_hook,
  send_input,
  last_error,
  post_thread_message,
  post_message,
  post_quit_message,
  get_message,
  peek_message,
  translate_message,
  dispatch_message,
  send_message,
  current_thread_id,
  set_timer,
  kill_timer,
  register_hotkey,
  unregister_hotkey,
  async_key_state,
  cursor_pos,
  set_cursor_pos,
  clip_cursor_rect,
  clip_cursor,
  display_device,
  display_mode,
  system_metric,
  set_dpi_awareness_per_monitor_v2,
  module_handle,
  register_window_class,
  create_window,
  destroy_window,
  default_window_proc,
  register_window_message,
  set_foreground_window,
  notify_icon,
  create_icon_from_rgba,
  load_system_icon,
  destroy_icon,
  create_popup_menu,
  append_menu,
  set_menu_item_text,
  check_menu_item,
  destroy_menu,
  track_popup_menu,
  message_box,
  shell_open,
  exit_process,
  performance_frequency,
  performance_counter,
  tick_count64,
  system_time_file_time,
  set_thread_priority,
  set_thread_description,
  last_input_tick,
  set_window_timer,
  kill_window_timer,
  set_thread_dpi_awareness_per_monitor_v2,
  thread_is_per_monitor_aware,
  count_,
};

inline constexpr std::size_t kWinCallCount = static_cast<std::size_t>(WinCall::count_);

// The function name, e.g. "get_message".
std::string_view win_call_name(WinCall call);
// Whether the hook procedure can run inside the call (see the top).
bool call_can_pump(WinCall call);

// ---------------------------------------------------------------------------
// The interface

class WinApi {
 public:
  virtual ~WinApi() = default;

  // --- Low-level mouse hook (WH_MOUSE_LL) ---
  // SetWindowsHookExW for all threads of the desktop. The procedure runs on
  // the calling thread, from inside its message retrieval. A 0 handle is a
  // failure (last_error tells why).
  virtual HookHandle set_mouse_hook(MouseHookProc proc, ModuleHandle module) = 0;
  virtual bool unhook_mouse_hook(HookHandle hook) = 0;
  // CallNextHookEx(NULL, code, message, event).
  virtual LResult call_next_hook(int code, std::uint32_t message, const MouseHookEvent& event) = 0;

  // --- Injection ---
  // SendInput of mouse inputs; returns how many were inserted into the input
  // stream (0 to inputs.size()); on a shortfall last_error tells why.
  virtual std::uint32_t send_input(std::span<const MouseInput> inputs) = 0;
  // GetLastError of the calling thread.
  virtual std::uint32_t last_error() = 0;

  // --- Messages ---
  virtual bool post_thread_message(ThreadId thread, std::uint32_t message, WParam wparam, LParam lparam) = 0;
  virtual bool post_message(WindowHandle window, std::uint32_t message, WParam wparam, LParam lparam) = 0;
  virtual void post_quit_message(int exit_code) = 0;
  // GetMessageW(msg, NULL, 0, 0): > 0 a message, 0 the quit message, < 0 an
  // error. Waits until a message is there. Pumps.
  virtual int get_message(Message& out) = 0;
  // PeekMessageW(msg, NULL, 0, 0, remove ? PM_REMOVE : PM_NOREMOVE). Pumps.
  virtual bool peek_message(Message& out, bool remove) = 0;
  virtual bool translate_message(const Message& message) = 0;
  // Calls the procedure of the message's window; thread messages go nowhere.
  // Pumps (the procedure may do anything).
  virtual LResult dispatch_message(const Message& message) = 0;
  // SendMessageW. For a window of the calling thread the procedure runs
  // directly; for another thread's window the caller waits. Pumps.
  virtual LResult send_message(WindowHandle window, std::uint32_t message, WParam wparam, LParam lparam) = 0;
  virtual ThreadId current_thread_id() = 0;

  // --- Thread timers (SetTimer(NULL, 0, ms, NULL)) ---
  // Returns the identifier the system chose, 0 on failure. WM_TIMER is
  // posted to the calling thread with that identifier as wparam; expirations
  // that pile up while nobody retrieves messages come as one.
  virtual TimerId set_timer(std::uint32_t elapse_ms) = 0;
  virtual bool kill_timer(TimerId timer) = 0;
  // SetTimer(window, id, ms, NULL): WM_TIMER with `id` as wparam goes to the
  // window. Returns the identifier (the one asked for), 0 on failure. Unlike
  // a thread timer's message, a window's survives the modal loops of menus
  // and message boxes, which drop messages posted to no window.
  virtual TimerId set_window_timer(WindowHandle window, TimerId id, std::uint32_t elapse_ms) = 0;
  virtual bool kill_window_timer(WindowHandle window, TimerId id) = 0;

  // --- Hotkeys ---
  // RegisterHotKey; a none window means the calling thread gets WM_HOTKEY.
  // Fails with kErrorHotkeyAlreadyRegistered when the combination is taken.
  virtual bool register_hotkey(WindowHandle window, int id, std::uint32_t modifiers, std::uint32_t virtual_key) = 0;
  virtual bool unregister_hotkey(WindowHandle window, int id) = 0;
  // GetAsyncKeyState: bit 15 is set while the key is down.
  virtual std::uint16_t async_key_state(std::uint32_t virtual_key) = 0;

  // --- Cursor ---
  virtual std::optional<Point> cursor_pos() = 0;
  virtual bool set_cursor_pos(Point p) = 0;
  // GetClipCursor: the confining rectangle, the whole virtual screen when
  // nothing confines the cursor; none when the call fails.
  virtual std::optional<Rect> clip_cursor_rect() = 0;
  // ClipCursor; none releases the cursor.
  virtual bool clip_cursor(std::optional<Rect> rect) = 0;

  // --- Displays ---
  // EnumDisplayDevicesW(NULL, index, ..., 0); none when there is no device
  // with that index (which ends an enumeration).
  virtual std::optional<DisplayDevice> display_device(std::uint32_t index) = 0;
  // EnumDisplaySettingsExW(name, ENUM_CURRENT_SETTINGS, ..., 0).
  virtual std::optional<DisplayMode> display_mode(std::u16string_view device_name) = 0;
  virtual int system_metric(int index) = 0;
  // SetProcessDpiAwarenessContext(per-monitor aware v2).
  virtual bool set_dpi_awareness_per_monitor_v2() = 0;
  // SetThreadDpiAwarenessContext(per-monitor aware v2) for the calling
  // thread; it works also when the process's awareness was already set (by
  // the manifest or an earlier call), which makes the process call fail.
  virtual bool set_thread_dpi_awareness_per_monitor_v2() = 0;
  // Whether the calling thread's awareness in effect is per-monitor (v2, or
  // the first version where v2 is missing), so that cursor positions it
  // reads are physical pixels like the hook's.
  virtual bool thread_is_per_monitor_aware() = 0;

  // --- Windows ---
  // GetModuleHandleW(NULL); none when it cannot be had.
  virtual std::optional<ModuleHandle> module_handle() = 0;
  // RegisterClassW with the procedure (empty: the default procedure).
  // Fails with kErrorClassAlreadyExists for a name already registered.
  virtual bool register_window_class(ModuleHandle module, std::u16string_view class_name, WindowProc proc) = 0;
  // CreateWindowExW(0, class, title, style, x, y, w, h, parent, NULL,
  // module, NULL). A none parent makes a top-level window (hidden unless the
  // style says otherwise); kMessageOnlyParent a message-only one. Sends
  // WM_CREATE to the procedure before it returns. Pumps.
  virtual WindowHandle create_window(std::u16string_view class_name, std::u16string_view title, std::uint32_t style,
                                     Point position, Point size, WindowHandle parent, ModuleHandle module) = 0;
  // Sends WM_DESTROY to the procedure before it returns. Pumps.
  virtual bool destroy_window(WindowHandle window) = 0;
  virtual LResult default_window_proc(WindowHandle window, std::uint32_t message, WParam wparam, LParam lparam) = 0;
  // RegisterWindowMessageW, e.g. u"TaskbarCreated"; 0 on failure.
  virtual std::uint32_t register_window_message(std::u16string_view name) = 0;
  virtual bool set_foreground_window(WindowHandle window) = 0;

  // --- Notification area and menus ---
  // Shell_NotifyIconW. Talks to the shell. Pumps.
  virtual bool notify_icon(NotifyAction action, const NotifyIconData& data) = 0;
  // An icon from top-down RGBA pixels (4 bytes per pixel, straight alpha);
  // the mask comes from the alpha channel. None on failure.
  virtual IconHandle create_icon_from_rgba(std::int32_t width, std::int32_t height,
                                           std::span<const std::uint8_t> rgba) = 0;
  // LoadIconW(NULL, id), e.g. kIdiInformation.
  virtual IconHandle load_system_icon(std::uint32_t id) = 0;
  virtual bool destroy_icon(IconHandle icon) = 0;
  virtual MenuHandle create_popup_menu() = 0;
  // AppendMenuW; text is ignored for separators.
  virtual bool append_menu(MenuHandle menu, std::uint32_t flags, std::uintptr_t item_id, std::u16string_view text) = 0;
  virtual bool set_menu_item_text(MenuHandle menu, std::uintptr_t item_id, std::u16string_view text) = 0;
  virtual bool check_menu_item(MenuHandle menu, std::uintptr_t item_id, bool checked) = 0;
  virtual bool destroy_menu(MenuHandle menu) = 0;
  // TrackPopupMenu with TPM_RETURNCMD: shows the menu at the point, owned by
  // the window, and returns the chosen item's identifier (0: none chosen).
  // Modal. Pumps.
  virtual std::uintptr_t track_popup_menu(MenuHandle menu, Point at, WindowHandle owner) = 0;

  // --- Dialogs, shell and process ---
  // MessageBoxW; modal until dismissed. Pumps.
  virtual int message_box(WindowHandle owner, std::u16string_view text, std::u16string_view caption,
                          std::uint32_t flags) = 0;
  // ShellExecuteW(NULL, "open", url, NULL, NULL, SW_SHOWNORMAL). Pumps.
  virtual bool shell_open(std::u16string_view url) = 0;
  // ExitProcess. Never returns.
  [[noreturn]] virtual void exit_process(std::uint32_t exit_code) = 0;

  // --- Clocks ---
  // QueryPerformanceFrequency; none when the call fails.
  virtual std::optional<std::int64_t> performance_frequency() = 0;
  virtual std::int64_t performance_counter() = 0;
  // GetTickCount64, milliseconds.
  virtual std::uint64_t tick_count64() = 0;
  // GetSystemTimePreciseAsFileTime: 100 ns units since 1601-01-01.
  virtual std::uint64_t system_time_file_time() = 0;

  // --- Threads and input activity ---
  // SetThreadPriority(GetCurrentThread(), priority).
  virtual bool set_thread_priority(int priority) = 0;
  // SetThreadDescription(GetCurrentThread(), name).
  virtual bool set_thread_description(std::u16string_view name) = 0;
  // GetLastInputInfo: the 32-bit tick count of the last input event of the
  // session, injected input included; none when the call fails.
  virtual std::optional<std::uint32_t> last_input_tick() = 0;
};

// ---------------------------------------------------------------------------
// Text helpers for the UTF-16 side of the interface.

// UTF-8 to UTF-16; each byte of an invalid sequence becomes U+FFFD.
std::u16string to_utf16(std::string_view utf8);
// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string to_utf8(std::u16string_view utf16);
// The first `max_units` units of `text`, never ending inside a surrogate pair
// (a notification field keeps its terminating zero after them).
std::u16string cut_utf16(std::u16string_view text, std::size_t max_units);

}  // namespace calmhand::host
