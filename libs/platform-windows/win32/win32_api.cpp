// Forwards the host's Windows interface to Win32. Each method is the Win32
// call of the same shape; the only logic here is the conversion of records
// and the trampolines that turn C callbacks into the interface's functions.

#include <calmhand/platform-windows/win32/win32_api.hpp>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace calmhand::host {
namespace {

// --- handle conversions --------------------------------------------------

template <typename H>
std::uintptr_t bits(H handle) {
  return reinterpret_cast<std::uintptr_t>(handle);
}
template <typename H>
H as(std::uintptr_t value) {
  return reinterpret_cast<H>(value);
}

HWND hwnd(WindowHandle w) {
  if (w == kMessageOnlyParent) return HWND_MESSAGE;
  return as<HWND>(w.value);
}

const wchar_t* wide(const std::u16string& s) { return reinterpret_cast<const wchar_t*>(s.c_str()); }
std::u16string from_wide(const wchar_t* s) { return std::u16string(reinterpret_cast<const char16_t*>(s)); }

// Copies text into a fixed WCHAR field, always leaving its terminating zero.
template <std::size_t N>
void copy_field(WCHAR (&field)[N], const std::u16string& text) {
  const std::size_t n = std::min(text.size(), N - 1);
  std::memcpy(field, text.data(), n * sizeof(char16_t));
  field[n] = 0;
}

// Functions that mingw-w64's import libraries or older Windows versions may
// lack are looked up at run time; a missing one is a failed call.
template <typename Fn>
Fn lookup(const wchar_t* module, const char* name) {
  HMODULE m = GetModuleHandleW(module);
  if (m == nullptr) m = LoadLibraryW(module);
  if (m == nullptr) return nullptr;
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(m, name)));
}

// --- low-level mouse hook trampolines -------------------------------------
//
// A low-level hook procedure gets no handle of its own, so each installed
// hook needs its own C function to find its procedure. A few slots cover a
// re-hook that installs the new hook before removing the old one.

constexpr std::size_t kHookSlots = 4;

struct HookSlot {
  HHOOK hook = nullptr;
  MouseHookProc proc;
};
std::array<HookSlot, kHookSlots> g_hook_slots;

MouseHookEvent event_from(const MSLLHOOKSTRUCT& s) {
  MouseHookEvent e;
  e.pt = Point{s.pt.x, s.pt.y};
  e.mouse_data = s.mouseData;
  e.flags = s.flags;
  e.time = s.time;
  e.extra_info = static_cast<std::uintptr_t>(s.dwExtraInfo);
  return e;
}

template <std::size_t Slot>
LRESULT CALLBACK mouse_trampoline(int code, WPARAM wparam, LPARAM lparam) {
  HookSlot& slot = g_hook_slots[Slot];
  if (code < 0 || !slot.proc || lparam == 0) return CallNextHookEx(nullptr, code, wparam, lparam);
  const auto* record = reinterpret_cast<const MSLLHOOKSTRUCT*>(lparam);
  return static_cast<LRESULT>(slot.proc(code, static_cast<std::uint32_t>(wparam), event_from(*record)));
}

template <std::size_t... I>
constexpr std::array<HOOKPROC, kHookSlots> make_trampolines(std::index_sequence<I...>) {
  return {&mouse_trampoline<I>...};
}
constexpr std::array<HOOKPROC, kHookSlots> kTrampolines = make_trampolines(std::make_index_sequence<kHookSlots>{});

// --- window procedures ------------------------------------------------------
//
// One C window procedure for every class the host registers; it finds the
// class's procedure by the class atom.

std::mutex g_class_mutex;
std::map<ATOM, std::shared_ptr<WindowProc>> g_class_procs;

LRESULT CALLBACK window_trampoline(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  const ATOM atom = static_cast<ATOM>(GetClassWord(window, GCW_ATOM));
  std::shared_ptr<WindowProc> proc;
  {
    std::lock_guard<std::mutex> lock(g_class_mutex);
    auto it = g_class_procs.find(atom);
    if (it != g_class_procs.end()) proc = it->second;
  }
  if (!proc || !*proc) return DefWindowProcW(window, message, wparam, lparam);
  return static_cast<LRESULT>((*proc)(WindowHandle{bits(window)}, message, static_cast<WParam>(wparam),
                                      static_cast<LParam>(lparam)));
}

Message message_from(const MSG& m) {
  Message out;
  out.window = WindowHandle{bits(m.hwnd)};
  out.message = m.message;
  out.wparam = static_cast<WParam>(m.wParam);
  out.lparam = static_cast<LParam>(m.lParam);
  out.time = m.time;
  out.pt = Point{m.pt.x, m.pt.y};
  return out;
}

MSG msg_from(const Message& m) {
  MSG out{};
  out.hwnd = as<HWND>(m.window.value);
  out.message = m.message;
  out.wParam = static_cast<WPARAM>(m.wparam);
  out.lParam = static_cast<LPARAM>(m.lparam);
  out.time = m.time;
  out.pt = POINT{m.pt.x, m.pt.y};
  return out;
}

class Win32Api final : public WinApi {
 public:
  HookHandle set_mouse_hook(MouseHookProc proc, ModuleHandle module) override {
    for (std::size_t i = 0; i < kHookSlots; ++i) {
      HookSlot& slot = g_hook_slots[i];
      if (slot.hook != nullptr) continue;
      slot.proc = std::move(proc);
      HHOOK hook = SetWindowsHookExW(WH_MOUSE_LL, kTrampolines[i], as<HINSTANCE>(module.value), 0);
      if (hook == nullptr) {
        slot.proc = nullptr;
        return HookHandle{};
      }
      slot.hook = hook;
      return HookHandle{bits(hook)};
    }
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return HookHandle{};
  }

  bool unhook_mouse_hook(HookHandle hook) override {
    HHOOK h = as<HHOOK>(hook.value);
    const bool ok = UnhookWindowsHookEx(h) != FALSE;
    for (HookSlot& slot : g_hook_slots) {
      if (slot.hook == h) {
        // The slot is free again even when the system had already removed
        // the hook on its own: that hook will never call in again.
        slot.hook = nullptr;
        slot.proc = nullptr;
      }
    }
    return ok;
  }

  LResult call_next_hook(int code, std::uint32_t message, const MouseHookEvent& event) override {
    MSLLHOOKSTRUCT record{};
    record.pt = POINT{event.pt.x, event.pt.y};
    record.mouseData = event.mouse_data;
    record.flags = event.flags;
    record.time = event.time;
    record.dwExtraInfo = static_cast<ULONG_PTR>(event.extra_info);
    return static_cast<LResult>(
        CallNextHookEx(nullptr, code, static_cast<WPARAM>(message), reinterpret_cast<LPARAM>(&record)));
  }

  std::uint32_t send_input(std::span<const MouseInput> inputs) override {
    std::vector<INPUT> records(inputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      INPUT& r = records[i];
      r.type = INPUT_MOUSE;
      r.mi.dx = inputs[i].dx;
      r.mi.dy = inputs[i].dy;
      r.mi.mouseData = inputs[i].mouse_data;
      r.mi.dwFlags = inputs[i].flags;
      r.mi.time = inputs[i].time;
      r.mi.dwExtraInfo = static_cast<ULONG_PTR>(inputs[i].extra_info);
    }
    return SendInput(static_cast<UINT>(records.size()), records.data(), static_cast<int>(sizeof(INPUT)));
  }

  std::uint32_t last_error() override { return GetLastError(); }

  bool post_thread_message(ThreadId thread, std::uint32_t message, WParam wparam, LParam lparam) override {
    return PostThreadMessageW(thread, message, static_cast<WPARAM>(wparam), static_cast<LPARAM>(lparam)) != FALSE;
  }

  bool post_message(WindowHandle window, std::uint32_t message, WParam wparam, LParam lparam) override {
    return PostMessageW(hwnd(window), message, static_cast<WPARAM>(wparam), static_cast<LPARAM>(lparam)) != FALSE;
  }

  void post_quit_message(int exit_code) override { PostQuitMessage(exit_code); }

  int get_message(Message& out) override {
    MSG m{};
    const BOOL r = GetMessageW(&m, nullptr, 0, 0);
    if (r > 0 || r == 0) out = message_from(m);
    return static_cast<int>(r);
  }

  bool peek_message(Message& out, bool remove) override {
    MSG m{};
    if (PeekMessageW(&m, nullptr, 0, 0, remove ? PM_REMOVE : PM_NOREMOVE) == FALSE) return false;
    out = message_from(m);
    return true;
  }

  bool translate_message(const Message& message) override {
    const MSG m = msg_from(message);
    return TranslateMessage(&m) != FALSE;
  }

  LResult dispatch_message(const Message& message) override {
    const MSG m = msg_from(message);
    return static_cast<LResult>(DispatchMessageW(&m));
  }

  LResult send_message(WindowHandle window, std::uint32_t message, WParam wparam, LParam lparam) override {
    return static_cast<LResult>(
        SendMessageW(hwnd(window), message, static_cast<WPARAM>(wparam), static_cast<LPARAM>(lparam)));
  }

  ThreadId current_thread_id() override { return GetCurrentThreadId(); }

  TimerId set_timer(std::uint32_t elapse_ms) override {
    return static_cast<TimerId>(SetTimer(nullptr, 0, elapse_ms, nullptr));
  }

  bool kill_timer(TimerId timer) override { return KillTimer(nullptr, static_cast<UINT_PTR>(timer)) != FALSE; }

  TimerId set_window_timer(WindowHandle window, TimerId id, std::uint32_t elapse_ms) override {
    return static_cast<TimerId>(SetTimer(hwnd(window), static_cast<UINT_PTR>(id), elapse_ms, nullptr));
  }

  bool kill_window_timer(WindowHandle window, TimerId id) override {
    return KillTimer(hwnd(window), static_cast<UINT_PTR>(id)) != FALSE;
  }

  bool register_hotkey(WindowHandle window, int id, std::uint32_t modifiers, std::uint32_t virtual_key) override {
    return RegisterHotKey(hwnd(window), id, modifiers, virtual_key) != FALSE;
  }

  bool unregister_hotkey(WindowHandle window, int id) override { return UnregisterHotKey(hwnd(window), id) != FALSE; }

  std::uint16_t async_key_state(std::uint32_t virtual_key) override {
    return static_cast<std::uint16_t>(GetAsyncKeyState(static_cast<int>(virtual_key)));
  }

  std::optional<Point> cursor_pos() override {
    POINT p{};
    if (GetCursorPos(&p) == FALSE) return std::nullopt;
    return Point{p.x, p.y};
  }

  bool set_cursor_pos(Point p) override { return SetCursorPos(p.x, p.y) != FALSE; }

  std::optional<Rect> clip_cursor_rect() override {
    RECT r{};
    if (GetClipCursor(&r) == FALSE) return std::nullopt;
    return Rect{r.left, r.top, r.right, r.bottom};
  }

  bool clip_cursor(std::optional<Rect> rect) override {
    if (!rect) return ClipCursor(nullptr) != FALSE;
    const RECT r{rect->left, rect->top, rect->right, rect->bottom};
    return ClipCursor(&r) != FALSE;
  }

  std::optional<DisplayDevice> display_device(std::uint32_t index) override {
    DISPLAY_DEVICEW dd{};
    dd.cb = sizeof(dd);
    if (EnumDisplayDevicesW(nullptr, index, &dd, 0) == FALSE) return std::nullopt;
    DisplayDevice out;
    out.name = from_wide(dd.DeviceName);
    out.attached_to_desktop = (dd.StateFlags & DISPLAY_DEVICE_ATTACHED_TO_DESKTOP) != 0;
    return out;
  }

  std::optional<DisplayMode> display_mode(std::u16string_view device_name) override {
    const std::u16string name(device_name);
    DEVMODEW dm{};
    dm.dmSize = sizeof(dm);
    if (EnumDisplaySettingsExW(wide(name), ENUM_CURRENT_SETTINGS, &dm, 0) == FALSE) return std::nullopt;
    DisplayMode out;
    out.x = dm.dmPosition.x;
    out.y = dm.dmPosition.y;
    out.width = static_cast<std::int32_t>(dm.dmPelsWidth);
    out.height = static_cast<std::int32_t>(dm.dmPelsHeight);
    return out;
  }

  int system_metric(int index) override { return GetSystemMetrics(index); }

  bool set_dpi_awareness_per_monitor_v2() override {
    using Fn = BOOL(WINAPI*)(DPI_AWARENESS_CONTEXT);
    static const Fn fn = lookup<Fn>(L"user32.dll", "SetProcessDpiAwarenessContext");
    if (fn == nullptr) {
      SetLastError(ERROR_PROC_NOT_FOUND);
      return false;
    }
    return fn(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2) != FALSE;
  }

  bool set_thread_dpi_awareness_per_monitor_v2() override {
    using Fn = DPI_AWARENESS_CONTEXT(WINAPI*)(DPI_AWARENESS_CONTEXT);
    static const Fn fn = lookup<Fn>(L"user32.dll", "SetThreadDpiAwarenessContext");
    if (fn == nullptr) {
      SetLastError(ERROR_PROC_NOT_FOUND);
      return false;
    }
    return fn(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2) != nullptr;
  }

  bool thread_is_per_monitor_aware() override {
    using GetFn = DPI_AWARENESS_CONTEXT(WINAPI*)();
    using AwarenessFn = DPI_AWARENESS(WINAPI*)(DPI_AWARENESS_CONTEXT);
    static const GetFn get = lookup<GetFn>(L"user32.dll", "GetThreadDpiAwarenessContext");
    static const AwarenessFn awareness = lookup<AwarenessFn>(L"user32.dll", "GetAwarenessFromDpiAwarenessContext");
    if (get == nullptr || awareness == nullptr) return false;
    return awareness(get()) == DPI_AWARENESS_PER_MONITOR_AWARE;
  }

  std::optional<ModuleHandle> module_handle() override {
    HMODULE m = GetModuleHandleW(nullptr);
    if (m == nullptr) return std::nullopt;
    return ModuleHandle{bits(m)};
  }

  bool register_window_class(ModuleHandle module, std::u16string_view class_name, WindowProc proc) override {
    const std::u16string name(class_name);
    WNDCLASSW wc{};
    wc.lpfnWndProc = &window_trampoline;
    wc.hInstance = as<HINSTANCE>(module.value);
    wc.lpszClassName = wide(name);
    // The procedure must be findable before RegisterClassW returns the atom
    // only for windows created later, so registering first is safe.
    const ATOM atom = RegisterClassW(&wc);
    if (atom == 0) return false;
    std::lock_guard<std::mutex> lock(g_class_mutex);
    g_class_procs[atom] = std::make_shared<WindowProc>(std::move(proc));
    return true;
  }

  WindowHandle create_window(std::u16string_view class_name, std::u16string_view title, std::uint32_t style,
                             Point position, Point size, WindowHandle parent, ModuleHandle module) override {
    const std::u16string cls(class_name);
    const std::u16string text(title);
    HWND w = CreateWindowExW(0, wide(cls), wide(text), style, position.x, position.y, size.x, size.y, hwnd(parent),
                             nullptr, as<HINSTANCE>(module.value), nullptr);
    return WindowHandle{bits(w)};
  }

  bool destroy_window(WindowHandle window) override { return DestroyWindow(hwnd(window)) != FALSE; }

  LResult default_window_proc(WindowHandle window, std::uint32_t message, WParam wparam, LParam lparam) override {
    return static_cast<LResult>(
        DefWindowProcW(hwnd(window), message, static_cast<WPARAM>(wparam), static_cast<LPARAM>(lparam)));
  }

  std::uint32_t register_window_message(std::u16string_view name) override {
    const std::u16string n(name);
    return RegisterWindowMessageW(wide(n));
  }

  bool set_foreground_window(WindowHandle window) override { return SetForegroundWindow(hwnd(window)) != FALSE; }

  bool notify_icon(NotifyAction action, const NotifyIconData& data) override {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof(nid);
    nid.hWnd = hwnd(data.window);
    nid.uID = data.id;
    nid.uFlags = data.flags;
    nid.uCallbackMessage = data.callback_message;
    nid.hIcon = as<HICON>(data.icon.value);
    copy_field(nid.szTip, data.tip);
    copy_field(nid.szInfo, data.info);
    copy_field(nid.szInfoTitle, data.info_title);
    nid.dwInfoFlags = data.info_flags;
    DWORD message = NIM_ADD;
    if (action == NotifyAction::modify) message = NIM_MODIFY;
    if (action == NotifyAction::remove) message = NIM_DELETE;
    if (action == NotifyAction::set_version) {
      message = NIM_SETVERSION;
      nid.uVersion = data.version;
    }
    return Shell_NotifyIconW(message, &nid) != FALSE;
  }

  IconHandle create_icon_from_rgba(std::int32_t width, std::int32_t height,
                                   std::span<const std::uint8_t> rgba) override {
    if (width <= 0 || height <= 0 ||
        rgba.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4u) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return IconHandle{};
    }
    BITMAPV5HEADER header{};
    header.bV5Size = sizeof(header);
    header.bV5Width = width;
    header.bV5Height = -height;  // top-down rows
    header.bV5Planes = 1;
    header.bV5BitCount = 32;
    header.bV5Compression = BI_BITFIELDS;
    header.bV5RedMask = 0x00FF0000;
    header.bV5GreenMask = 0x0000FF00;
    header.bV5BlueMask = 0x000000FF;
    header.bV5AlphaMask = 0xFF000000;
    void* pixels = nullptr;
    HDC screen = GetDC(nullptr);
    HBITMAP color = CreateDIBSection(screen, reinterpret_cast<const BITMAPINFO*>(&header), DIB_RGB_COLORS, &pixels,
                                     nullptr, 0);
    ReleaseDC(nullptr, screen);
    if (color == nullptr || pixels == nullptr) return IconHandle{};
    auto* out = static_cast<std::uint8_t*>(pixels);
    for (std::size_t i = 0; i < rgba.size(); i += 4) {
      out[i + 0] = rgba[i + 2];  // blue
      out[i + 1] = rgba[i + 1];  // green
      out[i + 2] = rgba[i + 0];  // red
      out[i + 3] = rgba[i + 3];  // alpha
    }
    // With a 32-bit colour bitmap the alpha channel decides transparency;
    // the monochrome mask only has to exist.
    HBITMAP mask = CreateBitmap(width, height, 1, 1, nullptr);
    ICONINFO info{};
    info.fIcon = TRUE;
    info.hbmMask = mask;
    info.hbmColor = color;
    HICON icon = mask != nullptr ? CreateIconIndirect(&info) : nullptr;
    DeleteObject(color);
    if (mask != nullptr) DeleteObject(mask);
    return IconHandle{bits(icon)};
  }

  IconHandle load_system_icon(std::uint32_t id) override {
    return IconHandle{bits(LoadIconW(nullptr, MAKEINTRESOURCEW(id)))};
  }

  bool destroy_icon(IconHandle icon) override { return DestroyIcon(as<HICON>(icon.value)) != FALSE; }

  MenuHandle create_popup_menu() override { return MenuHandle{bits(CreatePopupMenu())}; }

  bool append_menu(MenuHandle menu, std::uint32_t flags, std::uintptr_t item_id, std::u16string_view text) override {
    const std::u16string t(text);
    const bool separator = (flags & MF_SEPARATOR) != 0;
    return AppendMenuW(as<HMENU>(menu.value), flags, static_cast<UINT_PTR>(item_id),
                       separator ? nullptr : wide(t)) != FALSE;
  }

  bool set_menu_item_text(MenuHandle menu, std::uintptr_t item_id, std::u16string_view text) override {
    std::u16string t(text);
    MENUITEMINFOW info{};
    info.cbSize = sizeof(info);
    info.fMask = MIIM_STRING;
    info.dwTypeData = reinterpret_cast<wchar_t*>(t.data());
    return SetMenuItemInfoW(as<HMENU>(menu.value), static_cast<UINT>(item_id), FALSE, &info) != FALSE;
  }

  bool check_menu_item(MenuHandle menu, std::uintptr_t item_id, bool checked) override {
    const DWORD r = CheckMenuItem(as<HMENU>(menu.value), static_cast<UINT>(item_id),
                                  MF_BYCOMMAND | (checked ? MF_CHECKED : MF_UNCHECKED));
    return r != static_cast<DWORD>(-1);
  }

  bool destroy_menu(MenuHandle menu) override { return DestroyMenu(as<HMENU>(menu.value)) != FALSE; }

  std::uintptr_t track_popup_menu(MenuHandle menu, Point at, WindowHandle owner) override {
    const BOOL chosen = TrackPopupMenu(as<HMENU>(menu.value), TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, at.x,
                                       at.y, 0, hwnd(owner), nullptr);
    return chosen > 0 ? static_cast<std::uintptr_t>(chosen) : 0;
  }

  int message_box(WindowHandle owner, std::u16string_view text, std::u16string_view caption,
                  std::uint32_t flags) override {
    const std::u16string t(text);
    const std::u16string c(caption);
    return MessageBoxW(hwnd(owner), wide(t), wide(c), flags);
  }

  bool shell_open(std::u16string_view url) override {
    const std::u16string u(url);
    HINSTANCE r = ShellExecuteW(nullptr, L"open", wide(u), nullptr, nullptr, SW_SHOWNORMAL);
    return bits(r) > 32;
  }

  [[noreturn]] void exit_process(std::uint32_t exit_code) override { ExitProcess(exit_code); }

  std::optional<std::int64_t> performance_frequency() override {
    LARGE_INTEGER f{};
    if (QueryPerformanceFrequency(&f) == FALSE) return std::nullopt;
    return static_cast<std::int64_t>(f.QuadPart);
  }

  std::int64_t performance_counter() override {
    LARGE_INTEGER c{};
    QueryPerformanceCounter(&c);
    return static_cast<std::int64_t>(c.QuadPart);
  }

  std::uint64_t tick_count64() override { return GetTickCount64(); }

  std::uint64_t system_time_file_time() override {
    using Fn = VOID(WINAPI*)(LPFILETIME);
    static const Fn precise = lookup<Fn>(L"kernel32.dll", "GetSystemTimePreciseAsFileTime");
    FILETIME ft{};
    if (precise != nullptr) {
      precise(&ft);
    } else {
      GetSystemTimeAsFileTime(&ft);
    }
    return (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  }

  bool set_thread_priority(int priority) override { return SetThreadPriority(GetCurrentThread(), priority) != FALSE; }

  bool set_thread_description(std::u16string_view name) override {
    // Windows 10 1607 and later; missing from mingw-w64's headers.
    using Fn = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    static const Fn fn = lookup<Fn>(L"kernel32.dll", "SetThreadDescription");
    if (fn == nullptr) return false;
    const std::u16string n(name);
    return SUCCEEDED(fn(GetCurrentThread(), wide(n)));
  }

  std::optional<std::uint32_t> last_input_tick() override {
    LASTINPUTINFO info{};
    info.cbSize = sizeof(info);
    if (GetLastInputInfo(&info) == FALSE) return std::nullopt;
    return static_cast<std::uint32_t>(info.dwTime);
  }
};

}  // namespace

WinApi& win32_api() {
  // Never destroyed: detached threads may still call it during exit.
  static Win32Api* const api = new Win32Api();
  return *api;
}

}  // namespace calmhand::host
