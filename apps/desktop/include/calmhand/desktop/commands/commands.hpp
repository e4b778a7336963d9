#pragma once
// The page's commands: one handler recognises the 18 names, decodes their
// named arguments, fetches the registered application state for those that
// take it and answers each call exactly once. Thirteen run at once on the
// event loop's thread; the autostart pair, feedback, the update check and
// the update page run their blocking work on the blocking pool and answer
// from there.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "calmhand/desktop/commands/blocking_pool.hpp"
#include "calmhand/desktop/feedback/feedback_submit.hpp"
#include "calmhand/desktop/health/run_identity.hpp"
#include "calmhand/desktop/program/desktop_host.hpp"
#include "calmhand/platform-windows/data_dir.hpp"
#include "calmhand/shell/app.hpp"

namespace calmhand::desktop {

// The command names by length: 5 to 16 bytes, matched exactly.
bool is_command_name(std::string_view name);

// The error value of a command body: its text as a JSON string.
nlohmann::json to_invoke_error(std::string_view text);

// Bodies that other parts of the program provide (feedback and the cursor
// trace). Each answers its call through the resolver, now or later.
struct CommandBodies {
  // Given the decoded "payload"; runs on the blocking pool.
  std::function<void(const DesktopHost& host, const FeedbackPayload& payload, shell::Resolver resolver)>
      submit_feedback;
  // The trace commands run at once: a TraceStatus as JSON text, or an error text.
  std::function<Result<std::string>(const DesktopHost& host)> start_trace;
  std::function<Result<std::string>(const DesktopHost& host)> stop_trace;
  std::function<Result<std::string>(const DesktopHost& host)> get_trace_status;
  std::function<Result<std::string>(const DesktopHost& host, std::string_view trace_id)> delete_trace;
};

// What the commands use that is not application state: those that need no
// state (autostart, the update check and page, the consent record) work
// before the state is registered.
struct CommandDeps {
  WindowsServices* services = nullptr;
  HttpsClient* https = nullptr;             // null: the process-wide client
  host::HostControl* control = nullptr;     // null: the process's host control
  host::EnvLookup env = host::process_env;  // CALMHAND_VERSION_URL
  std::string app_version{kAppVersion};
  BlockingPool* pool = nullptr;             // null: the process's pool
  Files* files = &real_files();
  Clock* clock = &real_clock();
  CommandBodies bodies;
};

shell::CommandHandler make_invoke_handler(CommandDeps deps);

// The host control commands, as the handler runs them.
void set_enabled(host::HostControl& control, bool on);
void set_precision(host::HostControl& control, bool held);
Result<void> set_preset(host::HostControl& control, Guarded<std::uint8_t>& live_preset, std::string_view name);
void rearm(host::HostControl& control);
void quit_app(const shell::AppHandle& app, host::HostControl& control);

// get_app_info's answer: the 8 keys in their order.
std::string app_info_json(const DesktopHost& host);

// list_sessions's answer: index.jsonl read, newest first, ties in file order.
std::string list_sessions_json(Files& files, const std::filesystem::path& sessions_dir);

}  // namespace calmhand::desktop
