// The simulated desktop's shell side: window classes and windows, window
// messages and broadcasts, hotkeys, the notification area, icons, menus,
// message boxes, the browser and process exit.

#include <algorithm>

#include "sim_impl.hpp"

namespace calmhand::host::sim {

namespace {
// The one fixed handle that module_handle gives out. Registering a class and creating a window
// take a module handle but ignore it, so nothing here depends on this number.
constexpr std::uintptr_t kModule = 0x400000;
constexpr std::uint32_t kErrorCannotFindWindowClass = 1407;
constexpr std::uint32_t kErrorInvalidWindowHandle = 1400;
constexpr std::uint32_t kErrorHotkeyNotRegistered = 1419;
// Hotkey combinations are compared on these four bits alone. A registration that carries some
// other flag bit still collides with, and is still triggered by, the plain combination.
constexpr std::uint32_t kModifierMask = kModAlt | kModControl | kModShift | kModWin;
}  // namespace

// ===== windows =====

std::optional<ModuleHandle> SimDesktop::module_handle() {
  // Fails with kErrorInvalidHandle for as long as fail_module_handle(true) is in force. The switch
  // is not used up by a call, unlike the counted failures for tray icons and icon creation.
  impl_->note(WinCall::module_handle);
  std::lock_guard lock(impl_->m);
  if (impl_->fail_module) {
    impl_->set_error_locked(kErrorInvalidHandle);
    return std::nullopt;
  }
  return ModuleHandle{kModule};
}

bool SimDesktop::register_window_class(ModuleHandle, std::u16string_view class_name, WindowProc proc) {
  impl_->note(WinCall::register_window_class);
  std::lock_guard lock(impl_->m);
  if (class_name.empty()) {
    impl_->set_error_locked(kErrorInvalidParameter);
    return false;
  }
  if (impl_->classes.find(class_name) != impl_->classes.end()) {
    impl_->set_error_locked(kErrorClassAlreadyExists);
    return false;
  }
  // The procedure is held by shared pointer because each window of the class keeps a copy of that
  // pointer. Code that calls the procedure copies it too, so the function stays alive while the
  // lock is released.
  impl_->classes.emplace(std::u16string(class_name), std::make_shared<WindowProc>(std::move(proc)));
  return true;
}

// The calling thread becomes the owner of the window, and messages for the window go to that
// thread's queue. Style, position, size and module are accepted but have no effect; of the parent,
// only whether it is kMessageOnlyParent is kept.
WindowHandle SimDesktop::create_window(std::u16string_view class_name, std::u16string_view title, std::uint32_t,
                                       Point, Point, WindowHandle parent, ModuleHandle) {
  impl_->note(WinCall::create_window);
  std::unique_lock lock(impl_->m);
  const ThreadId t = impl_->tid_locked();
  impl_->pump_incoming(lock, t);
  auto cls = impl_->classes.find(class_name);
  if (cls == impl_->classes.end()) {
    impl_->set_error_locked(kErrorCannotFindWindowClass);
    return WindowHandle{};
  }
  // This refusal is tied to the class name and lasts: each attempt for a name given to
  // fail_window_creation fails, not just the next one.
  if (impl_->failing_window_classes.count(class_name) != 0) {
    impl_->set_error_locked(kErrorNotEnoughMemory);
    return WindowHandle{};
  }
  const WindowHandle w{impl_->next_window++};
  auto proc = cls->second;
  // The entry must exist before kCreate is sent, so that a procedure which uses its new handle
  // right away, for example to register a hotkey, finds a known window.
  impl_->windows[w.value] = WindowEntry{std::u16string(class_name), std::u16string(title), t,
                                        parent == kMessageOnlyParent, proc};
  // The window procedure may call back into the desktop, whose methods take the same mutex, so it
  // has to run without the lock.
  lock.unlock();
  // A class registered with an empty procedure counts as having answered 0, which means success.
  const LResult created = *proc ? (*proc)(w, msg::kCreate, 0, 0) : 0;
  // An answer of -1 is the procedure's refusal. The window is taken out again and the caller gets
  // an empty handle, but the handle number has been used up and the counter does not go back.
  if (created == -1) {
    lock.lock();
    impl_->windows.erase(w.value);
    impl_->set_error_locked(kErrorInvalidParameter);
    return WindowHandle{};
  }
  return w;
}

// The window stays registered while its procedure handles kDestroy and is removed only afterwards,
// so the handler can still use the handle.
bool SimDesktop::destroy_window(WindowHandle window) {
  impl_->note(WinCall::destroy_window);
  std::unique_lock lock(impl_->m);
  const ThreadId t = impl_->tid_locked();
  impl_->pump_incoming(lock, t);
  auto it = impl_->windows.find(window.value);
  if (it == impl_->windows.end()) {
    impl_->set_error_locked(kErrorInvalidWindowHandle);
    return false;
  }
  // Copied before the lock is released, because the iterator may no longer be valid once other
  // code can change the window map.
  auto proc = it->second.proc;
  lock.unlock();
  if (*proc) (*proc)(window, msg::kDestroy, 0, 0);
  lock.lock();
  // Erases by handle value and not through the earlier iterator. If the window vanished while the
  // procedure ran, this finds nothing and does no harm.
  impl_->windows.erase(window.value);
  // Hotkeys and timers of the window go with it.
  std::erase_if(impl_->hotkeys, [&](const HotkeyRecord& h) { return h.window == window; });
  std::erase_if(impl_->window_timers, [&](const auto& entry) { return entry.first.first == window.value; });
  return true;
}

// Answers 0 to every message. For kCreate that means the window is kept.
LResult SimDesktop::default_window_proc(WindowHandle, std::uint32_t, WParam, LParam) {
  impl_->note(WinCall::default_window_proc);
  return 0;
}

// The same name gives the same id on each call, which is how separate callers agree on a message.
// An id of 0 reports failure. The table is shared with restart_shell, which looks up its own
// broadcast there.
std::uint32_t SimDesktop::register_window_message(std::u16string_view name) {
  impl_->note(WinCall::register_window_message);
  std::lock_guard lock(impl_->m);
  if (name.empty()) {
    impl_->set_error_locked(kErrorInvalidParameter);
    return 0;
  }
  auto it = impl_->window_messages.find(name);
  if (it != impl_->window_messages.end()) return it->second;
  const std::uint32_t id = impl_->next_window_message++;
  impl_->window_messages.emplace(std::u16string(name), id);
  return id;
}

// Reports only whether the window exists. No foreground window is remembered, and no error code is
// set for an unknown handle.
bool SimDesktop::set_foreground_window(WindowHandle window) {
  impl_->note(WinCall::set_foreground_window);
  std::unique_lock lock(impl_->m);
  impl_->pump_incoming(lock, impl_->tid_locked());
  return impl_->windows.count(window.value) != 0;
}

void SimDesktop::fail_module_handle(bool fail) {
  std::lock_guard lock(impl_->m);
  impl_->fail_module = fail;
}

void SimDesktop::fail_window_creation(std::u16string class_name) {
  std::lock_guard lock(impl_->m);
  impl_->failing_window_classes.insert(std::move(class_name));
}

std::vector<WindowHandle> SimDesktop::windows() {
  std::lock_guard lock(impl_->m);
  std::vector<WindowHandle> out;
  for (const auto& [handle, w] : impl_->windows) out.push_back(WindowHandle{handle});
  return out;
}

std::optional<std::u16string> SimDesktop::window_class(WindowHandle window) {
  std::lock_guard lock(impl_->m);
  auto it = impl_->windows.find(window.value);
  if (it == impl_->windows.end()) return std::nullopt;
  return it->second.class_name;
}

// ===== hotkeys =====

bool SimDesktop::register_hotkey(WindowHandle window, int id, std::uint32_t modifiers, std::uint32_t virtual_key) {
  impl_->note(WinCall::register_hotkey);
  std::lock_guard lock(impl_->m);
  // A combination can be registered once across all windows and threads. This check comes before
  // the window check, so a taken combination with a bad handle is reported as already registered.
  const auto combo = std::make_pair(modifiers & kModifierMask, virtual_key);
  const bool registered = std::any_of(impl_->hotkeys.begin(), impl_->hotkeys.end(), [&](const HotkeyRecord& h) {
    return std::make_pair(h.modifiers & kModifierMask, h.virtual_key) == combo;
  });
  if (registered || impl_->taken_hotkeys.count(combo) != 0) {
    impl_->set_error_locked(kErrorHotkeyAlreadyRegistered);
    return false;
  }
  // An empty window handle is allowed: the hotkey then belongs to the calling thread, and its
  // messages are posted to that thread without a window.
  if (window && impl_->windows.count(window.value) == 0) {
    impl_->set_error_locked(kErrorInvalidWindowHandle);
    return false;
  }
  // The modifiers are stored as passed, with any extra flag bits, so each comparison has to apply
  // kModifierMask again.
  impl_->hotkeys.push_back(HotkeyRecord{window, impl_->tid_locked(), id, modifiers, virtual_key});
  return true;
}

bool SimDesktop::unregister_hotkey(WindowHandle window, int id) {
  impl_->note(WinCall::unregister_hotkey);
  std::lock_guard lock(impl_->m);
  const ThreadId t = impl_->tid_locked();
  // A hotkey with a window is found by window and id from whichever thread asks. One without a
  // window is found only by the thread that registered it, since two threads may use the same id.
  auto it = std::find_if(impl_->hotkeys.begin(), impl_->hotkeys.end(), [&](const HotkeyRecord& h) {
    return h.id == id && h.window == window && (window || h.thread == t);
  });
  if (it == impl_->hotkeys.end()) {
    impl_->set_error_locked(kErrorHotkeyNotRegistered);
    return false;
  }
  impl_->hotkeys.erase(it);
  return true;
}

// Marks a combination as held by someone outside the simulation. register_hotkey then refuses it,
// while press_hotkey does not consult this set. A hotkey that is already registered keeps working.
void SimDesktop::take_hotkey(std::uint32_t modifiers, std::uint32_t virtual_key) {
  std::lock_guard lock(impl_->m);
  impl_->taken_hotkeys.insert(std::make_pair(modifiers & kModifierMask, virtual_key));
}

bool SimDesktop::press_hotkey(std::uint32_t modifiers, std::uint32_t virtual_key) {
  std::lock_guard lock(impl_->m);
  // The key press counts as user input even when no hotkey matches and the method returns false.
  impl_->last_input_ms = impl_->tick_locked();
  const auto combo = std::make_pair(modifiers & kModifierMask, virtual_key);
  for (const auto& h : impl_->hotkeys) {
    if (std::make_pair(h.modifiers & kModifierMask, h.virtual_key) != combo) continue;
    Message m;
    m.window = h.window;
    m.message = msg::kHotkey;
    m.wparam = static_cast<WParam>(h.id);
    // The key goes in the high half and the masked modifiers in the low half: key 0x41 with
    // modifiers 0x3 gives 0x410003.
    m.lparam = static_cast<LParam>((virtual_key << 16) | (modifiers & kModifierMask));
    ThreadId target = h.thread;
    // The message must reach the thread that owns the window, which need not be the one that
    // registered the hotkey. The registering thread is the fallback when the window is not found.
    if (h.window) {
      auto w = impl_->windows.find(h.window.value);
      if (w != impl_->windows.end()) target = w->second.thread;
    }
    impl_->thread_locked(target).posted.push_back(m);
    impl_->cv.notify_all();
    return true;
  }
  return false;
}

std::vector<HotkeyRecord> SimDesktop::hotkeys() {
  std::lock_guard lock(impl_->m);
  return impl_->hotkeys;
}

// ===== notification area =====

bool SimDesktop::notify_icon(NotifyAction action, const NotifyIconData& data) {
  impl_->note(WinCall::notify_icon);
  std::unique_lock lock(impl_->m);
  const ThreadId t = impl_->tid_locked();
  impl_->pump_incoming(lock, t);
  // Icons are identified by window and id together, so two windows can use the same id without a
  // clash.
  const auto key = std::make_pair(data.window.value, data.id);
  auto it = impl_->tray.find(key);
  // Copies only the fields whose flag is set, so a modify leaves the rest of the record alone. A
  // balloon is not part of the record: each one is appended to a running list, and an empty text
  // adds none.
  const auto apply = [&](TrayIconRecord& r) {
    if ((data.flags & kNifMessage) != 0) r.callback_message = data.callback_message;
    if ((data.flags & kNifIcon) != 0) r.icon = data.icon;
    if ((data.flags & kNifTip) != 0) r.tip = to_utf8(cut_utf16(data.tip, kNotifyTipMax));
    if ((data.flags & kNifInfo) != 0 && !data.info.empty()) {
      impl_->balloons.push_back(BalloonRecord{data.window, data.id,
                                              to_utf8(cut_utf16(data.info_title, kNotifyInfoTitleMax)),
                                              to_utf8(cut_utf16(data.info, kNotifyInfoMax)), data.info_flags});
    }
  };
  switch (action) {
    case NotifyAction::add: {
      // Of the two kinds of planned failure, this one goes first. After fail_tray_adds_but_add(1),
      // the first add returns false with a time-out although the icon is there. A second add then
      // fails with kErrorInvalidParameter because the key exists, while a modify succeeds.
      if (impl_->tray_adds_failing_but_added > 0 && it == impl_->tray.end()) {
        // The shell took the icon but answered too late: the caller sees a
        // time-out.
        --impl_->tray_adds_failing_but_added;
        TrayIconRecord r;
        r.window = data.window;
        r.id = data.id;
        r.thread = t;
        apply(r);
        impl_->tray.emplace(key, r);
        impl_->set_error_locked(kErrorTimeout);
        return false;
      }
      // Here the icon is really not added. The check precedes the one for duplicates, so adding an
      // icon that already exists also uses up one planned failure.
      if (impl_->tray_add_failures > 0) {
        --impl_->tray_add_failures;
        impl_->set_error_locked(kErrorTimeout);
        return false;
      }
      if (it != impl_->tray.end()) {
        impl_->set_error_locked(kErrorInvalidParameter);
        return false;
      }
      TrayIconRecord r;
      r.window = data.window;
      r.id = data.id;
      r.thread = t;
      apply(r);
      impl_->tray.emplace(key, r);
      return true;
    }
    case NotifyAction::modify:
      if (it == impl_->tray.end()) {
        impl_->set_error_locked(kErrorInvalidParameter);
        return false;
      }
      apply(it->second);
      return true;
    // Needs an icon that was added before. The version stored here decides how click_tray_icon
    // packs its messages and whether it sends extra ones.
    case NotifyAction::set_version:
      if (it == impl_->tray.end() || data.version > kNotifyIconVersion4) {
        impl_->set_error_locked(kErrorInvalidParameter);
        return false;
      }
      it->second.version = data.version;
      return true;
    case NotifyAction::remove:
      if (it == impl_->tray.end()) {
        impl_->set_error_locked(kErrorInvalidParameter);
        return false;
      }
      impl_->tray.erase(it);
      return true;
  }
  // Reached only when the action matches none of the cases above; no error code is set.
  return false;
}

void SimDesktop::fail_tray_adds(int count) {
  std::lock_guard lock(impl_->m);
  impl_->tray_add_failures = count;
}

void SimDesktop::fail_tray_adds_but_add(int count) {
  std::lock_guard lock(impl_->m);
  impl_->tray_adds_failing_but_added = count;
}

// Acts out a shell that restarts: all icons are dropped without telling their windows one by one,
// then a broadcast lets programs add them again.
void SimDesktop::restart_shell() {
  std::lock_guard lock(impl_->m);
  impl_->tray.clear();
  auto it = impl_->window_messages.find(std::u16string_view(u"TaskbarCreated"));
  std::uint32_t id = 0;
  if (it != impl_->window_messages.end()) {
    id = it->second;
  } else {
    // Nobody has asked for this message yet. Storing the new id means that a later
    // register_window_message for the name returns the same number.
    id = impl_->next_window_message++;
    impl_->window_messages.emplace(u"TaskbarCreated", id);
  }
  impl_->broadcast_locked(id, 0, 0);
}

std::vector<TrayIconRecord> SimDesktop::tray_icons() {
  std::lock_guard lock(impl_->m);
  std::vector<TrayIconRecord> out;
  for (const auto& [key, r] : impl_->tray) out.push_back(r);
  return out;
}

std::vector<BalloonRecord> SimDesktop::balloons() {
  std::lock_guard lock(impl_->m);
  return impl_->balloons;
}

// Returns true only if a message was posted. That takes a known icon with a callback message, a
// window that still exists and no open menu.
bool SimDesktop::click_tray_icon(WindowHandle window, std::uint32_t id, std::uint32_t mouse_message) {
  std::lock_guard lock(impl_->m);
  auto it = impl_->tray.find(std::make_pair(window.value, id));
  if (it == impl_->tray.end() || it->second.callback_message == 0) return false;
  auto w = impl_->windows.find(window.value);
  if (w == impl_->windows.end()) return false;
  // Set before the menu check, so a click that an open menu swallows still counts as user input.
  impl_->last_input_ms = impl_->tick_locked();
  if (impl_->menu_open) {
    // An open menu has the mouse: the shell never sees the click.
    ++impl_->clicks_eaten;
    return false;
  }
  const std::uint32_t version = it->second.version;
  // Queues one message for the thread that owns the window. It wakes nobody; the single notify_all
  // below covers all messages of the click.
  auto post = [&](std::uint32_t event) {
    Message m;
    m.window = window;
    m.message = it->second.callback_message;
    if (version >= kNotifyIconVersion4) {
      // The event and the icon id in lparam, the anchor point in wparam.
      m.lparam = static_cast<LParam>((static_cast<std::uintptr_t>(id & 0xFFFFu) << 16) | (event & 0xFFFFu));
      // Each coordinate is cut to 16 bits, so a negative one wraps and the receiver must read it
      // as signed. A cursor at x -5, y 10 gives 0x000AFFFB.
      const auto x = static_cast<std::uint16_t>(impl_->cursor.x);
      const auto y = static_cast<std::uint16_t>(impl_->cursor.y);
      m.wparam = (static_cast<WParam>(y) << 16) | x;
    } else {
      // Before version 4 the layout differs: the icon id fills wparam, lparam is the bare event,
      // and no position is sent.
      m.wparam = id;
      m.lparam = static_cast<LParam>(event);
    }
    impl_->thread_locked(w->second.thread).posted.push_back(m);
  };
  post(mouse_message);
  // Version 4 adds its own events after the button's release.
  if (version >= kNotifyIconVersion4 && mouse_message == msg::kRButtonUp) post(msg::kContextMenu);
  if (version >= kNotifyIconVersion4 && mouse_message == msg::kLButtonUp) post(msg::kNinSelect);
  impl_->cv.notify_all();
  return true;
}

// ===== icons =====

IconHandle SimDesktop::create_icon_from_rgba(std::int32_t width, std::int32_t height,
                                             std::span<const std::uint8_t> rgba) {
  impl_->note(WinCall::create_icon_from_rgba);
  std::lock_guard lock(impl_->m);
  // Planned failures come before the argument check, so a call with a wrong size uses one up as
  // well.
  if (impl_->icon_failures > 0) {
    --impl_->icon_failures;
    impl_->set_error_locked(kErrorNotEnoughMemory);
    return IconHandle{};
  }
  // The signs are tested first because a negative number would become huge in the unsigned
  // product. Each pixel takes four bytes, so a 16 by 16 icon needs exactly 1024.
  if (width <= 0 || height <= 0 ||
      rgba.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4) {
    impl_->set_error_locked(kErrorInvalidParameter);
    return IconHandle{};
  }
  const IconHandle icon{impl_->next_icon++};
  impl_->icons[icon.value] = std::vector<std::uint8_t>(rgba.begin(), rgba.end());
  return icon;
}

// The handle is worked out from the id, so loading the same icon twice gives the same handle: id 1
// gives 0x10001. System icons are kept in their own set and do not add to live_icon_count.
IconHandle SimDesktop::load_system_icon(std::uint32_t id) {
  impl_->note(WinCall::load_system_icon);
  std::lock_guard lock(impl_->m);
  const IconHandle icon{0x10000u + id};
  impl_->system_icons.insert(icon.value);
  return icon;
}

// Destroying the same created icon a second time fails with kErrorInvalidHandle, because the first
// call removed its entry.
bool SimDesktop::destroy_icon(IconHandle icon) {
  impl_->note(WinCall::destroy_icon);
  std::lock_guard lock(impl_->m);
  if (impl_->icons.erase(icon.value) == 0) {
    impl_->set_error_locked(kErrorInvalidHandle);
    return false;
  }
  return true;
}

void SimDesktop::fail_icon_creations(int count) {
  std::lock_guard lock(impl_->m);
  impl_->icon_failures = count;
}

std::vector<std::uint8_t> SimDesktop::icon_pixels(IconHandle icon) {
  std::lock_guard lock(impl_->m);
  auto it = impl_->icons.find(icon.value);
  return it == impl_->icons.end() ? std::vector<std::uint8_t>{} : it->second;
}

// Counts icons that were created and not yet destroyed, so a number that keeps growing shows that
// a caller forgets destroy_icon.
std::size_t SimDesktop::live_icon_count() {
  std::lock_guard lock(impl_->m);
  return impl_->icons.size();
}

// ===== menus =====

MenuHandle SimDesktop::create_popup_menu() {
  impl_->note(WinCall::create_popup_menu);
  std::lock_guard lock(impl_->m);
  if (impl_->fail_menu) {
    impl_->set_error_locked(kErrorNotEnoughMemory);
    return MenuHandle{};
  }
  const MenuHandle menu{impl_->next_menu++};
  // Indexing creates an empty item list. Without it append_menu would not know the handle.
  impl_->menus[menu.value];
  return menu;
}

bool SimDesktop::append_menu(MenuHandle menu, std::uint32_t flags, std::uintptr_t item_id, std::u16string_view text) {
  impl_->note(WinCall::append_menu);
  std::lock_guard lock(impl_->m);
  auto it = impl_->menus.find(menu.value);
  if (it == impl_->menus.end()) {
    impl_->set_error_locked(kErrorInvalidHandle);
    return false;
  }
  MenuItemRecord item;
  item.id = item_id;
  item.flags = flags;
  item.checked = (flags & kMfChecked) != 0;
  // A separator keeps an empty text, whatever the caller passed.
  if ((flags & kMfSeparator) == 0) item.text = to_utf8(text);
  it->second.push_back(item);
  return true;
}

bool SimDesktop::set_menu_item_text(MenuHandle menu, std::uintptr_t item_id, std::u16string_view text) {
  impl_->note(WinCall::set_menu_item_text);
  std::lock_guard lock(impl_->m);
  auto it = impl_->menus.find(menu.value);
  if (it == impl_->menus.end()) return false;
  for (auto& item : it->second) {
    // Only the first matching item changes. Separators are passed over, since they may share an id
    // with a real item.
    if (item.id == item_id && !item.separator()) {
      item.text = to_utf8(text);
      return true;
    }
  }
  impl_->set_error_locked(kErrorInvalidParameter);
  return false;
}

bool SimDesktop::check_menu_item(MenuHandle menu, std::uintptr_t item_id, bool checked) {
  impl_->note(WinCall::check_menu_item);
  std::lock_guard lock(impl_->m);
  auto it = impl_->menus.find(menu.value);
  if (it == impl_->menus.end()) return false;
  for (auto& item : it->second) {
    if (item.id == item_id && !item.separator()) {
      // Only this field follows later changes; the item's flags stay as they were when it was
      // appended.
      item.checked = checked;
      return true;
    }
  }
  return false;
}

bool SimDesktop::destroy_menu(MenuHandle menu) {
  impl_->note(WinCall::destroy_menu);
  std::lock_guard lock(impl_->m);
  if (impl_->menus.erase(menu.value) == 0) {
    impl_->set_error_locked(kErrorInvalidHandle);
    return false;
  }
  return true;
}

// Plays out a menu from a script. The answer comes from choose_next_menu_item, and without a hold
// the method returns at once. With a hold it runs a message loop on simulated time until the menu
// closes.
std::uintptr_t SimDesktop::track_popup_menu(MenuHandle menu, Point, WindowHandle) {
  impl_->note(WinCall::track_popup_menu);
  std::unique_lock lock(impl_->m);
  const ThreadId t = impl_->tid_locked();
  impl_->pump_incoming(lock, t);
  ++impl_->menus_shown;
  // Choice, hold time and callback serve one menu only. They are taken out before any callback
  // runs, so a callback can already prepare the next menu without changing this one.
  std::uintptr_t choice = impl_->next_menu_choice.value_or(0);
  impl_->next_menu_choice.reset();
  const auto hold = std::exchange(impl_->next_menu_hold_us, std::nullopt);
  auto while_open = std::exchange(impl_->next_menu_while_open, {});
  if (hold) {
    // The menu's modal loop: it retrieves and dispatches like any loop, but
    // a message posted to no window has nowhere to go and is lost.
    impl_->menu_open = true;
    const std::uint64_t closes_at = impl_->now_us + *hold;
    // Runs with menu_open already set and the lock released, so the callback can call the desktop.
    // A tray click made from here is swallowed.
    if (while_open) {
      lock.unlock();
      while_open();
      lock.lock();
    }
    for (;;) {
      impl_->pump_incoming(lock, t);
      Message m;
      // As this loop reads the result, 1 means a message was taken, 0 means quit, a negative value
      // means try again, and anything else means nothing was waiting.
      const int r = impl_->take_message_locked(t, m, true);
      if (r == 0) {
        // The quit message ends the menu and is left for the caller's loop.
        auto& ts = impl_->thread_locked(t);
        ts.quit = true;
        ts.quit_code = static_cast<int>(m.wparam);
        choice = 0;
        break;
      }
      if (r == 1) {
        if (!m.window) {
          ++impl_->thread_messages_dropped;
          continue;
        }
        ThreadId owner = 0;
        auto proc = impl_->window_proc_locked(m.window, owner);
        // A message whose window has no procedure is simply used up. The lock is released around
        // the call so that the handler can use the desktop.
        if (proc && *proc) {
          lock.unlock();
          (*proc)(m.window, m.message, m.wparam, m.lparam);
          lock.lock();
        }
        continue;
      }
      if (r < 0) continue;
      // Input is still pending and the first live hook belongs to this thread, so the loop goes
      // round to pump_incoming again before the clock may move.
      if (!impl_->input.empty() && impl_->first_live_hook_locked() &&
          impl_->first_live_hook_locked()->thread == t) {
        continue;
      }
      // Tested only once nothing is left to handle, so messages already waiting at closing time
      // are still dispatched.
      if (impl_->now_us >= closes_at) break;
      const auto due = impl_->next_due_locked(t);
      // Jumps to the next due time or to the closing time, whichever is earlier, and never
      // backwards. At 1000 with closing at 51000, something due at 11000 moves the clock to 11000,
      // while something due at 90000 moves it to 51000.
      impl_->now_us = std::max(impl_->now_us, std::min(due.value_or(closes_at), closes_at));
      impl_->fire_timers_locked();
    }
    impl_->menu_open = false;
  }
  // Looked up only now, because a handler may have destroyed the menu while the loop ran. In that
  // case nothing is chosen.
  auto it = impl_->menus.find(menu.value);
  if (choice == 0 || it == impl_->menus.end()) return 0;
  for (const auto& item : it->second) {
    // A scripted choice counts only if a user could have clicked it. A disabled item, a separator
    // or an unknown id gives 0, the same as closing the menu without choosing.
    if (item.id == choice && !item.separator() && item.enabled()) return item.id;
  }
  return 0;
}

void SimDesktop::fail_menu_creation(bool fail) {
  std::lock_guard lock(impl_->m);
  impl_->fail_menu = fail;
}

std::vector<MenuItemRecord> SimDesktop::menu_items(MenuHandle menu) {
  std::lock_guard lock(impl_->m);
  auto it = impl_->menus.find(menu.value);
  return it == impl_->menus.end() ? std::vector<MenuItemRecord>{} : it->second;
}

void SimDesktop::choose_next_menu_item(std::uintptr_t item_id) {
  std::lock_guard lock(impl_->m);
  impl_->next_menu_choice = item_id;
}

void SimDesktop::hold_next_menu_open(std::uint64_t ms, std::function<void()> while_open) {
  std::lock_guard lock(impl_->m);
  // Kept in microseconds like the simulated clock, so 50 ms becomes 50000. A hold of 0 is still a
  // hold: the loop runs and handles what is waiting before the menu closes.
  impl_->next_menu_hold_us = ms * 1000;
  impl_->next_menu_while_open = std::move(while_open);
}

bool SimDesktop::menu_open() {
  std::lock_guard lock(impl_->m);
  return impl_->menu_open;
}

std::uint64_t SimDesktop::thread_messages_dropped_by_menus() {
  std::lock_guard lock(impl_->m);
  return impl_->thread_messages_dropped;
}

std::size_t SimDesktop::menus_shown() {
  std::lock_guard lock(impl_->m);
  return impl_->menus_shown;
}

// ===== dialogs, browser, exit =====

int SimDesktop::message_box(WindowHandle, std::u16string_view text, std::u16string_view caption, std::uint32_t flags) {
  // Records the box with its calling thread and returns kIdOk at once, whatever buttons the flags
  // ask for. No message loop runs, so the caller is never held up.
  impl_->note(WinCall::message_box);
  std::unique_lock lock(impl_->m);
  const ThreadId t = impl_->tid_locked();
  impl_->pump_incoming(lock, t);
  impl_->boxes.push_back(MessageBoxRecord{to_utf8(text), to_utf8(caption), flags, t});
  return kIdOk;
}

// Only notes the address for opened_urls and reports success; no browser is started.
bool SimDesktop::shell_open(std::u16string_view url) {
  impl_->note(WinCall::shell_open);
  std::unique_lock lock(impl_->m);
  impl_->pump_incoming(lock, impl_->tid_locked());
  impl_->urls.push_back(to_utf8(url));
  return true;
}

// Does not end the real process but throws ProcessExited, so the calls above are unwound and code
// in between must let the exception through. The exit code is stored first, so exit_code can still
// be read afterwards.
void SimDesktop::exit_process(std::uint32_t exit_code) {
  impl_->note(WinCall::exit_process);
  {
    std::lock_guard lock(impl_->m);
    impl_->exit_code = exit_code;
  }
  throw ProcessExited(exit_code);
}

std::vector<MessageBoxRecord> SimDesktop::message_boxes() {
  std::lock_guard lock(impl_->m);
  return impl_->boxes;
}

std::vector<std::string> SimDesktop::opened_urls() {
  std::lock_guard lock(impl_->m);
  return impl_->urls;
}

std::optional<std::uint32_t> SimDesktop::exit_code() {
  std::lock_guard lock(impl_->m);
  return impl_->exit_code;
}

}  // namespace calmhand::host::sim
