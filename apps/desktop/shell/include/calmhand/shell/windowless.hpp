#pragma once
// The backend for a program whose web view cannot start (on Windows: no
// WebView2 runtime). The shell's loop runs as a task queue on the main
// thread; the window "exists", hidden and without a page, and never
// appears. The first time it is asked to come forward (show, unminimize,
// focus), one notification per run says why: one attempt, and its text
// goes to standard error when it cannot be shown.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "calmhand/shell/backend.hpp"

namespace calmhand::shell {

struct WindowlessOptions {
  std::optional<std::filesystem::path> app_data;  // none: the platform's default app data folder
  // The desktop notification (on Windows the program's toast); true when shown.
  std::function<bool(std::string_view title, std::string_view body)> notify;
  std::string reason;  // why there is no window (for the log only)
};

inline constexpr std::string_view kWindowlessTitle = "CalmHand";
inline constexpr std::string_view kWindowlessBody =
    "The CalmHand window needs the Microsoft Edge WebView2 Runtime. "
    "CalmHand keeps steadying the mouse from the tray.";

std::unique_ptr<Backend> make_windowless_backend(WindowlessOptions options);

}  // namespace calmhand::shell
