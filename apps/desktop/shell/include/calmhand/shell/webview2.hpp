#pragma once
// The Windows window: Microsoft Edge WebView2, reached through the loader
// library shipped beside the program (WebView2Loader.dll, loaded at run
// time). The page is served from the asset table through web resource
// requests on one fixed origin; the browser's data lives in a per-user
// writable folder under the app data folder.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "calmhand/shell/backend.hpp"

namespace calmhand::shell {

struct WebView2Options {
  // None: the per-user application data folder + identifier.
  std::optional<std::filesystem::path> app_data;
  // Where WebView2Loader.dll is looked for; empty: the program's folder.
  // Only an absolute folder is used: the library is never searched for in
  // the current folder or along the search path.
  std::filesystem::path loader_dir;
  // Shows one notification (Backend::notify); true when it was shown. None:
  // notifications are unavailable.
  std::function<bool(std::string_view title, std::string_view body)> notify;
};

// Fails, with the reason, when the loader library or the WebView2 runtime
// is missing; the program then runs without its window. Call it on the
// thread that will run the loop: it puts that thread into a single-threaded
// COM apartment and makes the process per-monitor DPI aware.
Result<std::unique_ptr<Backend>> make_webview2_backend(WebView2Options options = {});

}  // namespace calmhand::shell
