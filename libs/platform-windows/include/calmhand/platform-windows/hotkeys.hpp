#pragma once
// The host's two hotkeys, both registered for the host thread (no window):
// the emergency quit hotkey (Ctrl+Alt+M, falling back to Ctrl+Alt+Shift+M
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
std::optional<std::string_view> register_quit_hotkey(WinApi& api);

// Registers Ctrl+Alt+P (identifier 2, no repeat); its text on success.
std::optional<std::string_view> register_pause_hotkey(WinApi& api);

}  // namespace calmhand::host
