#pragma once
// The window "main" outside the page's own commands: a close request only
// hides it (the program keeps running in the tray, and says so once per
// run), and a second launch either quits the running instance ("--quit")
// or brings its window forward (unless "--minimized").

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calmhand/shell/app.hpp"

namespace calmhand::desktop {

inline constexpr std::string_view kCloseNoticeTitle = "CalmHand is still running";
inline constexpr std::string_view kCloseNoticeBody = "Click the CalmHand tray icon to reopen or quit.";
inline constexpr std::string_view kCloseNoticeBodyWithHotkey =
    "Click the CalmHand tray icon to reopen. Quit any time with ";

// The notice's body for the quit hotkey text the host reported, if any.
std::string close_notice_body(const std::optional<std::string>& quit_hotkey);

// Refuses every close request and hides "main"; the first request of the
// run (the flag, clear at start) also shows the notice.
shell::WindowEventHandler make_window_event_handler(std::shared_ptr<std::atomic<std::uint8_t>> notice_shown);

// The single-instance callback of the running instance.
void on_second_instance(shell::AppHandle& app, const std::vector<std::string>& argv, const std::string& cwd);

}  // namespace calmhand::desktop
