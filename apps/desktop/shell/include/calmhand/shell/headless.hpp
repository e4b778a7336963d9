#pragma once
// The headless backend for tests: the loop is a task queue run by the
// thread that calls App::run; the window is a recorded state with an
// ordered operation log, each operation able to be told to fail; the page
// is scripted from the test thread (invoke a command, listen to an event,
// record events with their times); notifications are recorded; the app
// data folder is settable or unresolvable.
//
//   auto backend = std::make_unique<HeadlessBackend>(HeadlessOptions{.app_data = dir});
//   HeadlessBackend& fake = *backend;
//   auto app = Builder().invoke_handler(handler).build(std::move(*context), std::move(backend), launch);
//   std::thread loop([&] { code = app->run(); });
//   auto answer = fake.invoke("get_app_info", {}).get_for(5s);

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "calmhand/shell/backend.hpp"
#include "calmhand/shell/task_loop.hpp"
#include "calmhand/support/clock.hpp"

namespace calmhand::shell {

struct HeadlessOptions {
  // None: the app data folder cannot be resolved.
  std::optional<std::filesystem::path> app_data;
  Clock* clock = nullptr;  // stamps of recorded events; the real clock when null
};

// How the scripted page sends a call.
struct HeadlessCall {
  bool with_key = true;  // false: the message lacks the invoke key
  std::string window_label = "main";
  std::string webview_label = "main";
  // The engine's address of the sending document.
  std::string page_url = "calmhand://localhost/";
};

class HeadlessBackend final : public Backend {
 public:
  using Options = HeadlessOptions;

  struct WindowState {
    bool exists = false;
    bool visible = false;
    bool minimized = false;
    bool focused = false;
    WindowConfig config;
  };

  // The page's answer to one call, as the bridge resolves it.
  struct Answer {
    Answer() = default;
    Answer(bool is_ok, nlohmann::json answer_value, std::string reply_text = {})
        : ok(is_ok), value(std::move(answer_value)), text(std::move(reply_text)) {}
    bool ok = false;
    nlohmann::json value;
    std::string text;  // the whole reply as the bridge sent it, keys in its order
  };

  // A call whose answer arrives later; wait() is bounded.
  class PendingAnswer {
   public:
    std::optional<Answer> wait(std::chrono::milliseconds bound) const;

   private:
    friend class HeadlessBackend;
    struct State {
      std::mutex mutex;
      std::condition_variable cv;
      std::optional<Answer> answer;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
  };

  struct RecordedEvent {
    std::string event;
    nlohmann::json payload;
    std::uint64_t at_unix_ms = 0;
  };

  struct Notification {
    std::string title;
    std::string body;
  };

  using CallOptions = HeadlessCall;

  explicit HeadlessBackend(Options options = {});

  // --- the scripted page (any thread but the loop's) ---
  PendingAnswer invoke(std::string command, nlohmann::json args, CallOptions options = {});
  // Subscribes the page to an event the way the page's bridge does
  // ("plugin:event|listen"); answers the event number.
  PendingAnswer listen(std::string event, CallOptions options = {});
  std::vector<RecordedEvent> events() const;
  // Waits until at least n events have been recorded.
  bool wait_for_events(std::size_t n, std::chrono::milliseconds bound) const;
  // The page of the window is loaded again (its listeners are gone).
  void reload_page();

  // --- the user (any thread but the loop's) ---
  // A close request from the title bar; answers whether the window closed.
  std::optional<bool> request_close(std::chrono::milliseconds bound = std::chrono::seconds(5));
  void user_minimize();
  // Runs a task on the loop and waits for it (bounded).
  bool run_on_loop(std::function<void()> task, std::chrono::milliseconds bound = std::chrono::seconds(5));

  // --- recorded state ---
  WindowState window() const;
  // "create main", "show main", "hide main", "unminimize main",
  // "set_focus main", "destroy main", in order (failed ones too).
  std::vector<std::string> operations() const;
  void fail(WindowOp op, bool failing = true);
  void fail_notifications(bool failing = true);
  // From now on every task posted for the loop is refused, as by a loop
  // that can no longer take any (the exit request then is not delivered).
  void refuse_posts(bool refusing = true);
  std::vector<Notification> notifications() const;
  // The data folder the window was created with.
  std::filesystem::path website_data_dir() const;
  // Blocks until the loop has started (or already ended); bounded.
  bool wait_until_running(std::chrono::milliseconds bound) const;

  // --- Backend ---
  Result<void> start(PageHost& host) override;
  Result<void> create_window(const WindowConfig& config, const std::filesystem::path& data_dir) override;
  bool has_window(std::string_view label) const override;
  Result<void> window_op(std::string_view label, WindowOp op) override;
  void destroy_window(std::string_view label) override;
  Result<void> eval_script(std::string_view label, const std::string& script) override;
  bool post(std::function<void()> task) override;
  void run_loop() override;
  void quit_loop() override;
  Result<void> notify(std::string_view title, std::string_view body) override;
  Result<std::filesystem::path> app_data_dir() override;

 private:
  PendingAnswer send(nlohmann::json message, const CallOptions& options);
  void record_event(const nlohmann::json& delivery);

  Options options_;
  PageHost* host_ = nullptr;
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  detail::TaskLoop loop_;
  WindowState window_;
  std::filesystem::path website_data_;
  std::vector<std::string> operations_;
  std::map<WindowOp, bool> failing_;
  bool notifications_fail_ = false;
  std::atomic<bool> refuse_posts_{false};
  std::vector<Notification> notifications_;
  std::vector<RecordedEvent> events_;
  // Page-side registry: callback number -> event name.
  std::map<std::uint64_t, std::string> callbacks_;
  std::uint64_t next_callback_ = 1;
  std::uint64_t next_call_ = 1;
};

}  // namespace calmhand::shell
