#include "calmhand/platform-windows/tray_icon.hpp"

#include <utility>

#include "calmhand/platform-windows/hotkeys.hpp"

namespace calmhand::host {

namespace {

std::string platform_error(std::string_view what, std::uint32_t code) {
  std::string text(what);
  text += " (Windows error ";
  text += std::to_string(code);
  text += ")";
  return text;
}

TrayMenuItem normal_item(TrayItem id, std::string_view text) { return {id, std::string(text), true, std::nullopt}; }

std::optional<TrayIconEvent> icon_event_of(std::uint32_t mouse_message) {
  using K = TrayIconEvent::Kind;
  switch (mouse_message) {
    case msg::kMouseMove: return TrayIconEvent{K::pointer_moved, TrayButton::left, false};
    case msg::kLButtonDown: return TrayIconEvent{K::click, TrayButton::left, true};
    case msg::kLButtonUp: return TrayIconEvent{K::click, TrayButton::left, false};
    case msg::kLButtonDblClk: return TrayIconEvent{K::double_click, TrayButton::left, false};
    case msg::kRButtonDown: return TrayIconEvent{K::click, TrayButton::right, true};
    case msg::kRButtonUp: return TrayIconEvent{K::click, TrayButton::right, false};
    case msg::kRButtonDblClk: return TrayIconEvent{K::double_click, TrayButton::right, false};
    case msg::kMButtonDown: return TrayIconEvent{K::click, TrayButton::middle, true};
    case msg::kMButtonUp: return TrayIconEvent{K::click, TrayButton::middle, false};
    case msg::kMButtonDblClk: return TrayIconEvent{K::double_click, TrayButton::middle, false};
    default: return std::nullopt;
  }
}

}  // namespace

TrayMenuItems TrayMenuItems::initial(bool steadying_enabled) {
  TrayMenuItems items{
      normal_item(TrayItem::open, kOpenItemText),
      {TrayItem::status, std::string(tray_presentation(kInitialTrayState).status_text), false, std::nullopt},
      {TrayItem::steadying, std::string(kSteadyingItemText) + "\t" + std::string(kPauseHotkeyText), true,
       steadying_enabled},
      {TrayItem::precision, std::string(kPrecisionItemText), true, false},
      normal_item(TrayItem::feedback, kFeedbackItemText),
      normal_item(TrayItem::quit, kQuitItemText),
  };
  return items;
}

StartupWait message_wait(WinApi& api) {
  return [&api](std::uint32_t ms) {
    const TimerId timer = api.set_timer(ms);
    if (timer == 0) return;
    std::optional<int> quit_code;
    Message m;
    for (;;) {
      const int got = api.get_message(m);
      if (got == 0) {
        quit_code = static_cast<int>(m.wparam);
        break;
      }
      if (got < 0) break;
      if (m.message == msg::kTimer && m.window == WindowHandle{} && m.wparam == timer) break;
      api.translate_message(m);
      api.dispatch_message(m);
    }
    api.kill_timer(timer);
    // The loop has not started yet: hand it the quit once it runs.
    if (quit_code) api.post_quit_message(*quit_code);
  };
}

tl::expected<IconHandle, std::string> draw_tray_icon(WinApi& api, TrayColour colour) {
  const TrayIconPixels pixels = tray_icon_pixels(colour);
  const IconHandle icon = api.create_icon_from_rgba(kTrayIconSize, kTrayIconSize, pixels.rgba);
  if (!icon) return tl::unexpected(platform_error("icon: the icon image could not be created", api.last_error()));
  return icon;
}

struct TrayIcon::Inner {
  WinApi* api = nullptr;
  MenuHandle menu;
  std::array<TrayMenuItem, 6> items;
  IconHandle image;
  TrayColour colour = kInitialTrayColour;
  std::string tooltip;
  WindowHandle window;
  bool icon_added = false;
  std::uint32_t taskbar_created = 0;
  std::uint32_t re_adds = 0;
  bool version4 = false;
  std::uint32_t add_error = 0;  // why the last add was refused
  std::function<void(std::uint32_t, WParam, LParam)> loop_handler;
  std::deque<TrayIconEvent> icon_events;
  std::deque<TrayItem> menu_choices;

  TrayMenuItem& item(TrayItem id) { return items[static_cast<std::size_t>(id) - 1]; }

  NotifyIconData notify_data() const {
    NotifyIconData d;
    d.window = window;
    d.id = kTrayIconId;
    d.flags = kNifMessage | kNifIcon | kNifTip;
    d.callback_message = kTrayCallbackMessage;
    d.icon = image;
    d.tip = cut_utf16(to_utf16(tooltip), kNotifyTipMax);
    return d;
  }

  enum class Added : std::uint8_t { added, already_shown, refused };

  // A refused add leaves `icon_added` as it was: the shell also refuses to
  // add an icon it already shows, and that one must still be removed at the end.
  Added add_icon() {
    Added result = Added::added;
    if (!api->notify_icon(NotifyAction::add, notify_data())) {
      add_error = api->last_error();
      // A shell busy at logon can answer with a time-out although it took
      // the icon; then every further add is refused as a duplicate. If a
      // modify finds the icon, it is there.
      result = api->notify_icon(NotifyAction::modify, notify_data()) ? Added::already_shown : Added::refused;
    }
    if (result != Added::refused) {
      icon_added = true;
      NotifyIconData d;
      d.window = window;
      d.id = kTrayIconId;
      d.version = kNotifyIconVersion4;
      version4 = api->notify_icon(NotifyAction::set_version, d);
    }
    return result;
  }

  void open_menu(Point at) {
    // The menu must belong to the foreground window, or it does not close
    // when the user clicks elsewhere.
    api->set_foreground_window(window);
    const std::uintptr_t chosen = api->track_popup_menu(menu, at, window);
    // Lets the menu close properly the next time as well.
    api->post_message(window, msg::kNull, 0, 0);
    if (chosen >= 1 && chosen <= items.size()) {
      const auto id = static_cast<TrayItem>(chosen);
      if (item(id).enabled) menu_choices.push_back(id);
    }
  }

  LResult proc(WindowHandle w, std::uint32_t message, WParam wparam, LParam lparam) {
    if (message == kTrayCallbackMessage && window) {
      // Both versions carry the event in the low word of lparam; version 4
      // adds the anchor point in wparam (signed 16-bit x and y).
      const auto event = static_cast<std::uint32_t>(static_cast<std::uintptr_t>(lparam) & 0xFFFFu);
      if (const auto e = icon_event_of(event)) icon_events.push_back(*e);
      if (version4 ? event == msg::kContextMenu : event == msg::kRButtonUp) {
        Point at;
        if (version4) {
          at = Point{static_cast<std::int16_t>(wparam & 0xFFFFu), static_cast<std::int16_t>((wparam >> 16) & 0xFFFFu)};
        } else {
          at = api->cursor_pos().value_or(Point{});
        }
        open_menu(at);
      }
      return 0;
    }
    if ((message == msg::kTimer || message == msg::kHostWake || message == msg::kHotkey) && loop_handler) {
      // Copied: the handler may replace itself.
      const auto handler = loop_handler;
      handler(message, wparam, lparam);
      return 0;
    }
    if (taskbar_created != 0 && message == taskbar_created && window) {
      // Explorer started again and forgot every icon: show ours again as it
      // was, with the current tooltip and image.
      if (add_icon() == Added::added) ++re_adds;
      return 0;
    }
    return api->default_window_proc(w, message, wparam, lparam);
  }

  void release() {
    if (icon_added) {
      api->notify_icon(NotifyAction::remove, notify_data());
      icon_added = false;
    }
    if (window) api->destroy_window(std::exchange(window, WindowHandle{}));
    if (image) api->destroy_icon(std::exchange(image, IconHandle{}));
    if (menu) api->destroy_menu(std::exchange(menu, MenuHandle{}));
  }
};

TrayIcon::TrayIcon(std::unique_ptr<Inner> inner) : inner_(std::move(inner)) {}

TrayIcon::~TrayIcon() {
  if (inner_) inner_->release();
}

tl::expected<std::unique_ptr<TrayIcon>, std::string> TrayIcon::create(WinApi& api, const TrayMenuItems& items,
                                                                      TrayColour colour, std::uint8_t state,
                                                                      const TrayAddRetry& retry,
                                                                      const StartupWait& wait) {
  auto inner = std::make_unique<Inner>();
  Inner& in = *inner;
  in.api = &api;
  in.items = {items.open_item, items.status_item, items.steadying_item,
              items.precision_item, items.feedback_item, items.quit_item};
  TrayIcon tray(std::move(inner));  // releases whatever was built on every early return

  // 1. The menu: ten entries, separators between the groups.
  in.menu = api.create_popup_menu();
  if (!in.menu) return tl::unexpected(platform_error("menu: the popup menu could not be created", api.last_error()));
  auto append_item = [&](TrayItem id) {
    const TrayMenuItem& it = in.item(id);
    std::uint32_t flags = kMfString;
    if (!it.enabled) flags |= kMfGrayed;
    if (it.checked.value_or(false)) flags |= kMfChecked;
    return api.append_menu(in.menu, flags, static_cast<std::uintptr_t>(id), to_utf16(it.text));
  };
  auto append_separator = [&] { return api.append_menu(in.menu, kMfSeparator, 0, u""); };
  const bool menu_ok = append_item(TrayItem::open) && append_separator() && append_item(TrayItem::status) &&
                       append_separator() && append_item(TrayItem::steadying) &&
                       append_item(TrayItem::precision) && append_separator() &&
                       append_item(TrayItem::feedback) && append_separator() && append_item(TrayItem::quit);
  if (!menu_ok) return tl::unexpected(platform_error("menu: a menu item could not be added", api.last_error()));

  // 2. The image.
  auto image = draw_tray_icon(api, colour);
  if (!image) return tl::unexpected(image.error());
  in.image = *image;
  in.colour = colour;
  in.tooltip = tray_tooltip(state);

  // 3. The icon's hidden top-level window, then the icon itself.
  const ModuleHandle module = api.module_handle().value_or(ModuleHandle{});
  Inner* self = &in;
  WindowProc proc = [self](WindowHandle w, std::uint32_t m, WParam wp, LParam lp) { return self->proc(w, m, wp, lp); };
  std::u16string class_name(kTrayWindowClass);
  bool registered = api.register_window_class(module, class_name, proc);
  // A class left by an earlier tray of this process would call its procedure:
  // take a fresh name instead.
  for (int suffix = 2; !registered && api.last_error() == kErrorClassAlreadyExists && suffix < 100; ++suffix) {
    class_name = std::u16string(kTrayWindowClass) + to_utf16(std::to_string(suffix));
    registered = api.register_window_class(module, class_name, proc);
  }
  if (!registered) {
    return tl::unexpected(platform_error("tray: the tray window class could not be registered", api.last_error()));
  }
  const WindowHandle window = api.create_window(class_name, u"CalmHand", 0, Point{}, Point{}, WindowHandle{}, module);
  if (!window) return tl::unexpected(platform_error("tray: the tray window could not be created", api.last_error()));
  in.window = window;
  in.taskbar_created = api.register_window_message(u"TaskbarCreated");

  // At logon the shell may not take icons yet: keep trying for a while
  // before giving up, so an autostarted program does not quit at once.
  const std::uint32_t tries = 1 + (retry.interval_ms == 0 ? 0 : retry.window_ms / retry.interval_ms);
  const std::uint64_t started = api.tick_count64();
  // The wait handles messages, so the shell's taskbar-created broadcast may
  // have added the icon meanwhile.
  for (std::uint32_t attempt = 1; !in.icon_added && in.add_icon() == Inner::Added::refused; ++attempt) {
    const std::uint32_t error = in.add_error;
    if (attempt >= tries || api.tick_count64() - started >= retry.window_ms) {
      return tl::unexpected(platform_error("tray: the notification area refused the icon", error));
    }
    if (wait) wait(retry.interval_ms);
  }

  return std::unique_ptr<TrayIcon>(new TrayIcon(std::exchange(tray.inner_, nullptr)));
}

bool TrayIcon::set_item_text(TrayItem item, std::string_view text) {
  Inner& in = *inner_;
  in.item(item).text = std::string(text);
  return in.api->set_menu_item_text(in.menu, static_cast<std::uintptr_t>(item), to_utf16(text));
}

bool TrayIcon::set_item_checked(TrayItem item, bool checked) {
  Inner& in = *inner_;
  in.item(item).checked = checked;
  return in.api->check_menu_item(in.menu, static_cast<std::uintptr_t>(item), checked);
}

bool TrayIcon::set_tooltip(std::string_view text) {
  Inner& in = *inner_;
  in.tooltip = std::string(text);
  NotifyIconData d = in.notify_data();
  d.flags = kNifTip;
  return in.api->notify_icon(NotifyAction::modify, d);
}

bool TrayIcon::show_balloon(std::string_view title, std::string_view body) {
  Inner& in = *inner_;
  NotifyIconData d = in.notify_data();
  d.flags = kNifInfo;
  d.info = cut_utf16(to_utf16(body), kNotifyInfoMax);
  d.info_title = cut_utf16(to_utf16(title), kNotifyInfoTitleMax);
  d.info_flags = kNiifInfo;
  return in.api->notify_icon(NotifyAction::modify, d);
}

bool TrayIcon::set_image(IconHandle image, TrayColour colour) {
  Inner& in = *inner_;
  const IconHandle old = std::exchange(in.image, image);
  in.colour = colour;
  NotifyIconData d = in.notify_data();
  d.flags = kNifIcon;
  const bool ok = in.api->notify_icon(NotifyAction::modify, d);
  if (old) in.api->destroy_icon(old);
  return ok;
}

void TrayIcon::set_loop_handler(std::function<void(std::uint32_t, WParam, LParam)> handler) {
  inner_->loop_handler = std::move(handler);
}
bool TrayIcon::version4() const { return inner_->version4; }

std::deque<TrayIconEvent> TrayIcon::take_icon_events() { return std::exchange(inner_->icon_events, {}); }
std::deque<TrayItem> TrayIcon::take_menu_choices() { return std::exchange(inner_->menu_choices, {}); }
const std::string& TrayIcon::tooltip() const { return inner_->tooltip; }
const TrayMenuItem& TrayIcon::item(TrayItem id) const { return inner_->item(id); }
TrayColour TrayIcon::colour_shown() const { return inner_->colour; }
WindowHandle TrayIcon::window() const { return inner_->window; }
std::uint32_t TrayIcon::re_adds() const { return inner_->re_adds; }

}  // namespace calmhand::host
