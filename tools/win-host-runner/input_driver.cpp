/*
 * Feeds synthetic mouse and keyboard input to Windows through SendInput, claims a system-wide
 * hotkey, and reads an environment variable as UTF-8. The functions share no state and report
 * failure only through their return values.
 */
#include "input_driver.hpp"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdlib>

namespace calmhand::tools {

std::uint32_t drive_relative_moves(std::uint32_t count, std::uint32_t interval_ms) {
  std::uint32_t accepted = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    INPUT in{};
    in.type = INPUT_MOUSE;
    // A slow zig-zag: 4 px steps that turn every 10 moves, so the cursor
    // stays on screen however long the run is.
    const bool forward = (i / 10) % 2 == 0;
    // Moves 0 to 9 add 40 and moves 10 to 19 take it back, so dx sums to zero every 20 moves.
    in.mi.dx = forward ? 4 : -4;
    in.mi.dy = (i % 2 == 0) ? 1 : -1;
    in.mi.dwFlags = MOUSEEVENTF_MOVE;
    accepted += SendInput(1, &in, static_cast<int>(sizeof(INPUT)));
    Sleep(interval_ms);
  }
  return accepted;
}

bool press_chord(const std::vector<std::uint16_t>& virtual_keys) {
  std::vector<INPUT> inputs;
  for (std::uint16_t vk : virtual_keys) {
    INPUT in{};
    in.type = INPUT_KEYBOARD;
    in.ki.wVk = vk;
    inputs.push_back(in);
  }
  // Release in reverse order, so the modifiers are still down when the last key goes up.
  for (auto it = virtual_keys.rbegin(); it != virtual_keys.rend(); ++it) {
    INPUT in{};
    in.type = INPUT_KEYBOARD;
    in.ki.wVk = *it;
    in.ki.dwFlags = KEYEVENTF_KEYUP;
    inputs.push_back(in);
  }
  // A single call keeps other input from landing between the chord's events.
  const UINT sent = SendInput(static_cast<UINT>(inputs.size()), inputs.data(), static_cast<int>(sizeof(INPUT)));
  return sent == inputs.size();
}

bool hold_quit_hotkey() {
  // With a null window the hotkey belongs to the calling thread, which must stay alive to keep it.
  if (RegisterHotKey(nullptr, 1, MOD_CONTROL | MOD_ALT | MOD_NOREPEAT, 'M') == FALSE) return false;
  return true;
}

std::string local_app_data() {
  const wchar_t* value = _wgetenv(L"LOCALAPPDATA");
  if (value == nullptr) return {};
  // Length -1 makes n count the terminating null, so 1 means an empty value and 0 a failed
  // conversion.
  const int n = WideCharToMultiByte(CP_UTF8, 0, value, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string out(static_cast<std::size_t>(n - 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, value, -1, out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace calmhand::tools
