#include "calmhand/shell/windowless.hpp"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <vector>

#include "calmhand/shell/app_data.hpp"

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
      told_ = true;
      if (!options_.notify || !options_.notify(kWindowlessTitle, kWindowlessBody))
        std::fprintf(stderr, "calmhand: %.*s\n", static_cast<int>(kWindowlessBody.size()), kWindowlessBody.data());
    }
    return {};
  }

  void destroy_window(std::string_view label) override {
    std::erase_if(windows_, [&](const std::string& w) { return w == label; });
  }

  Result<void> eval_script(std::string_view label, const std::string&) override {
    if (!has_window(label)) return fail(Error::not_found("no window " + std::string(label)));
    return {};  // no page to run it in
  }

  bool post(std::function<void()> task) override {
    std::lock_guard lock(mutex_);
    if (ended_) return false;
    tasks_.push_back(std::move(task));
    cv_.notify_one();
    return true;
  }

  void run_loop() override {
    {
      std::lock_guard lock(mutex_);
      quit_ = false;
    }
    while (true) {
      std::function<void()> task;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return quit_ || !tasks_.empty(); });
        if (quit_) break;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
      dropped.swap(tasks_);
    }
    // Dropped outside the lock: a task's captures may post from their
    // destructors.
  }

  void quit_loop() override {
    std::lock_guard lock(mutex_);
    quit_ = true;
    cv_.notify_one();
  }

  Result<void> notify(std::string_view title, std::string_view body) override {
    if (!options_.notify) return fail(Error::other("no desktop notifications"));
    if (!options_.notify(title, body)) return fail(Error::other("the notification was not shown"));
    return {};
  }

  Result<std::filesystem::path> app_data_dir() override {
    if (options_.app_data) return *options_.app_data;
    return resolve_app_data_dir(kIdentifier);
  }

 private:
  WindowlessOptions options_;
  std::vector<std::string> windows_;  // main thread only
  bool told_ = false;                 // main thread only
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool quit_ = false;
  bool ended_ = false;
};

}  // namespace

std::unique_ptr<Backend> make_windowless_backend(WindowlessOptions options) {
  return std::make_unique<WindowlessBackend>(std::move(options));
}

}  // namespace calmhand::shell
