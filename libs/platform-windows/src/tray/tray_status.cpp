#include "calmhand/platform-windows/tray_status.hpp"

#include "calmhand/platform-windows/hotkeys.hpp"

namespace calmhand::host {

tl::expected<HostTray, std::string> build_tray(WinApi& api, const TrayMenuItems& items, TrayColour colour,
                                               std::uint8_t state, const TrayAddRetry& retry,
                                               const StartupWait& wait) {
  auto icon = TrayIcon::create(api, items, colour, state, retry, wait);
  if (!icon) return tl::unexpected(icon.error());
  HostTray tray;
  tray.icon = std::move(*icon);
  tray.quit_hotkey = register_quit_hotkey(api, tray.icon->window());
  return tray;
}

std::string quit_item_text(std::optional<std::string_view> quit_hotkey) {
  std::string text(kQuitItemText);
  if (quit_hotkey) {
    text += '\t';
    text += *quit_hotkey;
  }
  return text;
}

void update_tray_status(TrayShown& shown, std::uint8_t state, TrayColour colour, TrayIcon& icon, WinApi& api,
                        const std::function<void(std::string_view name)>& on_verdict_change) {
  if (state != shown.state) {
    shown.state = state;
    const TrayPresentation& p = tray_presentation(state);
    icon.set_item_text(TrayItem::status, p.status_text);
    icon.set_tooltip(tray_tooltip(state));  // a refused tooltip is not worth more than trying
    if (on_verdict_change) on_verdict_change(p.name);
  }
  if (colour != shown.colour) {
    auto image = draw_tray_icon(api, colour);
    if (!image) return;
    icon.set_image(*image, colour);
    shown.colour = colour;
  }
}

}  // namespace calmhand::host
