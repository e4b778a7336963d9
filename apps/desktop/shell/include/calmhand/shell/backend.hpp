#pragma once
// What a window backend does for the shell, and what it calls back. All the
// rules (asset paths, policy, permissions, the bridge's envelope, events)
// live in the portable core behind PageHost; a backend only moves bytes
// between its engine and these calls.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "calmhand/shell/app.hpp"
#include "calmhand/shell/assets.hpp"
#include "calmhand/shell/config.hpp"
#include "calmhand/support/result.hpp"

namespace calmhand::shell {

// The custom scheme of the asset origin ("calmhand://localhost/...").
inline constexpr std::string_view kAssetScheme = "calmhand";
inline constexpr std::string_view kAssetHost = "localhost";
inline constexpr std::string_view kAssetOrigin = "calmhand://localhost";

// True for an address on the asset origin (scheme and host exact).
bool is_asset_origin_url(std::string_view url);

// Where a page message came from, as the engine reports it.
struct MessageSource {
  std::string window_label;
  std::string webview_label;
  std::string page_url;  // the engine's address of the sending document
};

// The core, as a backend sees it.
class PageHost {
 public:
  virtual ~PageHost() = default;
  // Any thread: the answer for a request path on the asset origin.
  virtual AssetResponse serve(std::string_view request_path) = 0;
  // The document-start script that defines the bridge with the invoke key.
  // Backends inject it only into top-level documents of the asset origin.
  // `transport` is a script expression of a function that posts one message
  // (JSON text) and returns a promise of the reply envelope (JSON text).
  virtual std::string bridge_script(std::string_view transport) const = 0;
  // The same key in the relay of a private script world (see
  // bridge_relay_script), for a backend whose page bridge carries no key.
  virtual std::string bridge_relay_script(std::string_view transport) const = 0;
  // Main thread: one message of the bridge (JSON text). `reply` takes the
  // reply envelope (JSON text) exactly once, on the main thread.
  virtual void on_page_message(const MessageSource& source, std::string_view message,
                               std::function<void(std::string)> reply) = 0;
  // Main thread: a close request of a window; true lets it close.
  virtual bool on_close_requested(std::string_view label) = 0;
  // Main thread: whether the window may navigate to the address (only the
  // asset origin). New windows are always refused by the backend.
  virtual bool allow_navigation(std::string_view url) const = 0;
  // Main thread: a page document started loading (its listeners are gone).
  virtual void on_page_reset(std::string_view webview_label) = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;
  // Before anything else, on the main thread.
  virtual Result<void> start(PageHost& host) = 0;
  // Main thread: creates the window of the configuration, hidden, and
  // starts loading its page.
  virtual Result<void> create_window(const WindowConfig& config, const std::filesystem::path& data_dir) = 0;
  virtual bool has_window(std::string_view label) const = 0;
  // Main thread.
  virtual Result<void> window_op(std::string_view label, WindowOp op) = 0;
  virtual void destroy_window(std::string_view label) = 0;
  // Main thread: runs a script in the page of the window.
  virtual Result<void> eval_script(std::string_view label, const std::string& script) = 0;
  // Any thread: queues a task for the main thread; false once the loop has
  // ended (the task is dropped).
  virtual bool post(std::function<void()> task) = 0;
  // Main thread: runs the loop until quit_loop; tasks posted before run
  // are run in order.
  virtual void run_loop() = 0;
  // Main thread: makes run_loop return after the current task.
  virtual void quit_loop() = 0;
  // Main thread.
  virtual Result<void> notify(std::string_view title, std::string_view body) = 0;
  // Any thread.
  virtual Result<std::filesystem::path> app_data_dir() = 0;
};

}  // namespace calmhand::shell
