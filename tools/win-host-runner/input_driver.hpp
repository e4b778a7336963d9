#pragma once
// Stands in for the user's hands in smoke runs: device-like mouse moves and
// key presses sent through the system's input stream, and a hotkey held the
// way another program would hold it.

#include <cstdint>
#include <string>
#include <vector>

namespace calmhand::tools {

// Sends `count` relative moves of a small back-and-forth path, one every
// `interval_ms`, without the host's tag, like a real mouse. Returns how many
// the system accepted.
std::uint32_t drive_relative_moves(std::uint32_t count, std::uint32_t interval_ms);

// Presses and releases a chord such as {VK_CONTROL, VK_MENU, 'M'}.
bool press_chord(const std::vector<std::uint16_t>& virtual_keys);

// Registers Ctrl+Alt+M for this process and keeps it until the process
// ends; false when it cannot be registered.
bool hold_quit_hotkey();

// Windows' own data folder for this user (LOCALAPPDATA), as UTF-8.
std::string local_app_data();

}  // namespace calmhand::tools
