#pragma once
// Building the tray with the emergency quit hotkey, and keeping its status
// line, tooltip and icon in step with the tray state.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "calmhand/platform-windows/tray.hpp"
#include "calmhand/platform-windows/tray_icon.hpp"
#include "calmhand/platform-windows/win_api.hpp"

namespace calmhand::host {

// What build_tray hands the host: the icon with its menu, and the emergency
// quit hotkey text ("Ctrl+Alt+M", "Ctrl+Alt+Shift+M", "Ctrl+Win+Alt+M" or
// none).
struct HostTray {
  std::unique_ptr<TrayIcon> icon;
  std::optional<std::string_view> quit_hotkey;
};

// Menu, icon image, notification-area icon, then the quit hotkey. A failure
// of the first three is the detail of a fatal start-up error ("menu: ...",
// "icon: ...", "tray: ..."); a taken hotkey is not a failure.
tl::expected<HostTray, std::string> build_tray(WinApi& api, const TrayMenuItems& items, TrayColour colour,
                                               std::uint8_t state, const TrayAddRetry& retry,
                                               const StartupWait& wait);

// The quit item's text: "Quit CalmHand", with a tab and the hotkey when one
// was registered.
std::string quit_item_text(std::optional<std::string_view> quit_hotkey);

// The tray state and colour last shown.
struct TrayShown {
  std::uint8_t state = kInitialTrayState;
  TrayColour colour = kInitialTrayColour;
};

// Text and tooltip follow a state change (and `on_verdict_change` gets the
// new state's name for the log); the icon follows a colour change. The two
// are independent. A failed drawing leaves the colour unremembered, so the
// next call tries again.
void update_tray_status(TrayShown& shown, std::uint8_t state, TrayColour colour, TrayIcon& icon, WinApi& api,
                        const std::function<void(std::string_view name)>& on_verdict_change);

}  // namespace calmhand::host
