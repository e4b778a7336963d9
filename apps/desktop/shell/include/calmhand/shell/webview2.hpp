#pragma once
// The Windows window: Microsoft Edge WebView2. The engine is reached through
// WebView2Loader.dll when one is beside the program, otherwise through the
// installed (Evergreen) runtime found by its registration; nothing of it is
// linked in. The page is served from the asset table through web resource
// requests on one fixed origin; the browser's profile lives under the
// user's local application data. A page that stops answering is given
// time before it is reloaded. When the engine cannot make the view, or
// keeps failing after it was made again a few times within a few minutes,
// the program goes on without its window, as it does without a runtime.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "calmhand/shell/backend.hpp"

namespace calmhand {
class Clock;
}

namespace calmhand::shell {

struct WebView2Options {
  // None: the per-user application data folder + identifier.
  std::optional<std::filesystem::path> app_data;
  // The browser's data folder, in which the runtime keeps its profile (an
  // "EBWebView" folder of its own). None: the user's local application
  // data folder + identifier.
  std::optional<std::filesystem::path> profile_dir;
  // Where WebView2Loader.dll is looked for; empty: the program's folder.
  // Only an absolute folder is used: the library is never searched for in
  // the current folder or along the search path.
  std::filesystem::path loader_dir;
  // Shows one notification (Backend::notify); true when it was shown. None:
  // notifications are unavailable.
  std::function<bool(std::string_view title, std::string_view body)> notify;
  // The monotonic clock that times a hung page and the recoveries of the
  // view; it must outlive the backend. None: the system's.
  const Clock* clock = nullptr;
};

// Fails, with the reason (the step that failed), when neither a loader
// beside the program nor an installed runtime can be used; the program then
// runs without its window. Call it on the
// thread that will run the loop: it puts that thread into a single-threaded
// COM apartment and makes the process per-monitor DPI aware.
Result<std::unique_ptr<Backend>> make_webview2_backend(WebView2Options options = {});

}  // namespace calmhand::shell
