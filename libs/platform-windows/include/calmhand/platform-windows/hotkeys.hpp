#pragma once
// The host's two hotkeys, both registered for the tray's window, so that
// their messages also reach the host while a menu's modal loop runs (it
// drops messages posted to no window): the emergency quit hotkey (Ctrl+Alt+M, falling back to Ctrl+Alt+Shift+M
// and then Ctrl+Win+Alt+M when a combination is taken) and the pause hotkey
// Ctrl+Alt+P that switches steadying on and off.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "calmhand/platform-windows/win_api.hpp"

namespace calmhand::host {

inline constexpr int kQuitHotkeyId = 1;
inline constexpr int kPauseHotkeyId = 2;

inline constexpr std::string_view kPauseHotkeyText = "Ctrl+Alt+P";

struct HotkeyChoice {
  std::uint32_t modifiers;  // without the no-repeat flag, which every attempt adds
  std::string_view text;
};

// Tried in this order; the first one the system grants is the quit hotkey.
inline constexpr std::array<HotkeyChoice, 3> kQuitHotkeyChain = {{
    {kModControl | kModAlt, "Ctrl+Alt+M"},
    {kModControl | kModAlt | kModShift, "Ctrl+Alt+Shift+M"},
    {kModControl | kModWin | kModAlt, "Ctrl+Win+Alt+M"},
}};

// Registers the quit hotkey (identifier 1, key M, no repeat) with the first
// free combination of the chain; its text, or none when all are taken.
std::optional<std::string_view> register_quit_hotkey(WinApi& api, WindowHandle window = {});

// Registers Ctrl+Alt+P (identifier 2, no repeat); its text on success.
std::optional<std::string_view> register_pause_hotkey(WinApi& api, WindowHandle window = {});

// Layouts with AltGr (Swedish among them) report AltGr as Ctrl+Alt, so
// AltGr+M, which types a character there, arrives as the Ctrl+Alt+M quit
// hotkey. While the right Alt key is down the quit hotkey is not the
// user's: it is ignored. The left-hand chord still quits.
bool quit_hotkey_is_altgr(WinApi& api);

}  // namespace calmhand::host
