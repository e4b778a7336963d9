/*
 * Keeps the shell running with no window on screen: windows exist only as labels in a list, while
 * posted tasks still run on a real task loop. Creating a window adds its label, and later
 * operations and scripts are checked against that list, so an unknown label fails and a known one
 * succeeds with nothing drawn. The first operation other than hide tells the user why no window
 * comes.
 */
#include "calmhand/shell/windowless.hpp"

#include <cstdio>
#include <vector>

#include "calmhand/shell/app_data.hpp"
#include "calmhand/shell/task_loop.hpp"

namespace calmhand::shell {

namespace {

class WindowlessBackend final : public Backend {
 public:
  explicit WindowlessBackend(WindowlessOptions options) : options_(std::move(options)) {}

  Result<void> start(PageHost&) override {
    std::fprintf(stderr, "calmhand: running without a window: %s\n",
                 options_.reason.empty() ? "no web view" : options_.reason.c_str());
    return {};
  }

  Result<void> create_window(const WindowConfig& config, const std::filesystem::path&) override {
    // Labels stay unique while in the list; destroy_window frees one for use again.
    if (has_window(config.label)) return fail(Error::invalid_input("a window " + config.label + " exists already"));
    windows_.push_back(config.label);
    return {};
  }

  bool has_window(std::string_view label) const override {
    for (const auto& w : windows_)
      if (w == label) return true;
    return false;
  }

  Result<void> window_op(std::string_view label, WindowOp op) override {
    if (!has_window(label)) return fail(Error::not_found("no window " + std::string(label)));
    // Whatever brings the window forward is where the user learns why it
    // does not come; hiding a window that never showed changes nothing.
    if (op != WindowOp::hide && !told_) {
      // Set before the attempt, so a notice that fails goes to stderr once and later calls stay
      // quiet.
      told_ = true;
      if (!options_.notify || !options_.notify(kWindowlessTitle, kWindowlessBody))
        std::fprintf(stderr, "calmhand: %.*s\n", static_cast<int>(kWindowlessBody.size()), kWindowlessBody.data());
    }
    return {};
  }

  void destroy_window(std::string_view label) override {
    // An unknown label removes nothing and is not an error.
    std::erase_if(windows_, [&](const std::string& w) { return w == label; });
  }

  Result<void> eval_script(std::string_view label, const std::string&) override {
    if (!has_window(label)) return fail(Error::not_found("no window " + std::string(label)));
    return {};  // no page to run it in
  }

  bool post(std::function<void()> task) override { return loop_.post(std::move(task)); }
  void run_loop() override { loop_.run(); }
  void quit_loop() override { loop_.quit(); }

  Result<void> notify(std::string_view title, std::string_view body) override {
    // Here a missing callback is an error for the caller, whereas window_op falls back to stderr.
    if (!options_.notify) return fail(Error::other("no desktop notifications"));
    if (!options_.notify(title, body)) return fail(Error::other("the notification was not shown"));
    return {};
  }

  Result<std::filesystem::path> app_data_dir() override {
    // A folder given in the options wins, and the resolver is then not called.
    if (options_.app_data) return *options_.app_data;
    return resolve_app_data_dir(kIdentifier);
  }

 private:
  WindowlessOptions options_;
  std::vector<std::string> windows_;  // main thread only
  bool told_ = false;                 // main thread only
  detail::TaskLoop loop_;
};

}  // namespace

std::unique_ptr<Backend> make_windowless_backend(WindowlessOptions options) {
  return std::make_unique<WindowlessBackend>(std::move(options));
}

}  // namespace calmhand::shell
