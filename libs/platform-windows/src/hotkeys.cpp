/*
 * Registers the quit and pause hotkeys and returns the text of the combination that was accepted,
 * or nullopt when none was.
 */
#include "calmhand/platform-windows/hotkeys.hpp"

namespace calmhand::host {

std::optional<std::string_view> register_quit_hotkey(WinApi& api) {
  // Chain order is preference order: the first accepted choice wins.
  for (const HotkeyChoice& choice : kQuitHotkeyChain) {
    if (api.register_hotkey(WindowHandle{}, kQuitHotkeyId, choice.modifiers | kModNoRepeat, kVkM)) {
      return choice.text;
    }
  }
  return std::nullopt;
}

std::optional<std::string_view> register_pause_hotkey(WinApi& api) {
  if (api.register_hotkey(WindowHandle{}, kPauseHotkeyId, kModControl | kModAlt | kModNoRepeat, kVkP)) {
    return kPauseHotkeyText;
  }
  return std::nullopt;
}

}  // namespace calmhand::host
