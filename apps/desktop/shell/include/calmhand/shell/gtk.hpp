#pragma once
// The WebKitGTK 4.1 window. The page is served from the custom scheme
// "calmhand" (registered secure and CORS-enabled) with the policy header on
// root documents; a document-start user script defines the bridge for
// documents of the asset origin only; commands arrive through a script
// message handler with reply; events go in by evaluating script;
// navigation off the asset origin and new windows are refused; drops never
// navigate; website data persists under the app data folder.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "calmhand/shell/backend.hpp"

namespace calmhand::shell {

struct GtkOptions {
  // None: the XDG data home + identifier (unresolvable without HOME).
  std::optional<std::filesystem::path> app_data;
  // When set, a PNG of the window's page is written there once, the delay
  // after the page has loaded and the window is shown (the page draws
  // itself after its modules have loaded). For smoke tests and scripts/run.
  std::filesystem::path screenshot;
  unsigned screenshot_delay_ms = 1000;
  // Called on the main thread once the screenshot was written or failed.
  std::function<void(Result<std::filesystem::path>)> on_screenshot;
};

// Fails when there is no display.
Result<std::unique_ptr<Backend>> make_gtk_backend(GtkOptions options = {});

}  // namespace calmhand::shell
