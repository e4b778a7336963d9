#pragma once
// The portable heart of the shell: handlers, state, the exit state machine,
// the page bridge (key check, permissions, the event plug-in, dispatch).

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "calmhand/shell/app.hpp"
#include "calmhand/shell/backend.hpp"
#include "calmhand/shell/single_instance.hpp"

namespace calmhand::shell {

struct Handlers {
  SecondInstanceHandler second_instance;
  bool notifications = false;
  CommandHandler invoke;
  SetupHandler setup;
  WindowEventHandler window_event;
};

class Core final : public PageHost, public std::enable_shared_from_this<Core> {
 public:
  Core(ApplicationContext context, std::unique_ptr<Backend> backend, Handlers handlers);
  ~Core() override;

  // --- PageHost ---
  AssetResponse serve(std::string_view request_path) override;
  std::string bridge_script(std::string_view transport) const override;
  std::string bridge_relay_script(std::string_view transport) const override;
  void on_page_message(const MessageSource& source, std::string_view message,
                       std::function<void(std::string)> reply) override;
  bool on_close_requested(std::string_view label) override;
  bool allow_navigation(std::string_view url) const override;
  void on_page_reset(std::string_view webview_label) override;

  // --- for AppHandle, Window, App ---
  bool on_main_thread() const;
  bool has_window(std::string_view label) const;
  Result<void> window_op(std::string_view label, WindowOp op);
  Result<void> emit(std::string_view event, const nlohmann::json& payload);
  ExitRequest request_exit(int code);
  [[noreturn]] void cleanup_and_exit(int code);
  Result<void> notify(std::string_view title, std::string_view body);
  Result<std::filesystem::path> app_data_dir();
  StateRegistry& state() { return state_; }
  int run(const RunEventHandler& on_run_event);

  bool forwarded = false;
  bool unanswered = false;
  bool ending = false;  // with unanswered: the running instance was ending
  bool busy = false;    // with unanswered: it was there but never took the launch
  std::unique_ptr<InstanceGuard> guard;

 private:
  struct Listener {
    std::uint64_t event_id;
    std::uint64_t handler;
  };
  void dispatch_plugin(const std::string& webview, const std::string& plugin, const std::string& command,
                       const nlohmann::json& args, const Resolver& resolver);
  void deliver_event(const std::string& event, const nlohmann::json& payload);
  std::filesystem::path website_data_dir();
  // On the listener thread: whether the main thread took the launch.
  static LaunchAnswer take_launch(const std::weak_ptr<Core>& weak, SecondLaunch launch);

  ApplicationContext context_;
  std::unique_ptr<Backend> backend_;
  Handlers handlers_;
  StateRegistry state_;
  std::string invoke_key_;
  RunEventHandler on_run_event_;

  std::atomic<bool> main_known_{false};
  std::thread::id main_thread_;

  std::mutex exit_mutex_;
  bool exit_requested_ = false;
  bool loop_ended_ = false;
  int exit_code_ = 0;

  // Main thread only: listeners per web view, per event.
  std::map<std::string, std::map<std::string, std::vector<Listener>>> listeners_;
  std::uint64_t next_event_id_ = 1;
};

}  // namespace calmhand::shell
