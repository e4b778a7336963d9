#pragma once
// The WebKitGTK 4.1 window. The page is served from the custom scheme
// "calmhand" (registered secure and CORS-enabled) with the policy header on
// root documents; a document-start user script defines the bridge for
// documents of the asset origin only; commands arrive through a script
// message handler with reply; events go in by evaluating script;
// navigation off the asset origin and new windows are refused; drops never
// navigate; website data persists under the app data folder. A page whose
// web process crashed or exceeded its memory limit is loaded again from the
// window's start page, within the recovery budget (failure_budget.hpp).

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
  // When set, the engine ends a page's web process whose memory stays at or
  // above this many MiB after it tried to free some, checked four times a
  // second: a page meets its memory limit within seconds. None: the
  // engine's own settings. For tests.
  std::optional<unsigned> web_process_memory_limit_mib;
};

// Fails when there is no display.
Result<std::unique_ptr<Backend>> make_gtk_backend(GtkOptions options = {});

// What a test program needs to drive and read the real page in the real
// window (the end-to-end runs). The program itself never calls it. Every
// call on the main thread; each callback once, on the main thread.
class GtkWindowProbe {
 public:
  virtual ~GtkWindowProbe() = default;
  // Runs `body` as the body of an async function in the page's own world
  // and answers its awaited result as JSON text ("null" for undefined); a
  // thrown error or a rejection answers an error with its message, and a
  // page whose web process has ended answers an error that says so and
  // whether the window loads its page again.
  virtual void evaluate(std::string_view label, const std::string& body,
                        std::function<void(Result<std::string>)> done) = 0;
  // Whether the window is mapped for the user (false for no such window).
  virtual bool is_visible(std::string_view label) const = 0;
  // A close request as the window manager's close button makes it.
  virtual Result<void> request_close(std::string_view label) = 0;
  // A left click of the pointer at a point of the page (CSS pixels from its
  // top left), delivered to the view as the windowing system delivers a
  // press and a release.
  virtual Result<void> click_at(std::string_view label, double x, double y) = 0;
  // Asks for a new size of the window, as a user's drag of its border does
  // (the size hints still apply).
  virtual Result<void> resize(std::string_view label, int width, int height) = 0;
  // A PNG of the visible part of the window's page.
  virtual void snapshot(std::string_view label, std::filesystem::path png,
                        std::function<void(Result<std::filesystem::path>)> done) = 0;
};

// The probe of a backend made by make_gtk_backend; null for any other.
GtkWindowProbe* gtk_window_probe(Backend& backend);

}  // namespace calmhand::shell
