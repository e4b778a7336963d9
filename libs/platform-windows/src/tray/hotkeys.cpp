#include "calmhand/platform-windows/hotkeys.hpp"

namespace calmhand::host {

std::optional<std::string_view> register_quit_hotkey(WinApi& api, WindowHandle window) {
  for (const HotkeyChoice& choice : kQuitHotkeyChain) {
    if (api.register_hotkey(window, kQuitHotkeyId, choice.modifiers | kModNoRepeat, kVkM)) {
      return choice.text;
    }
  }
  return std::nullopt;
}

std::optional<std::string_view> register_pause_hotkey(WinApi& api, WindowHandle window) {
  if (api.register_hotkey(window, kPauseHotkeyId, kModControl | kModAlt | kModNoRepeat, kVkP)) {
    return kPauseHotkeyText;
  }
  return std::nullopt;
}

bool quit_hotkey_is_altgr(WinApi& api) { return (api.async_key_state(kVkRMenu) & 0x8000u) != 0; }

}  // namespace calmhand::host
