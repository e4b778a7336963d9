#pragma once
// The web-view shell as the desktop program uses it: one window "main", a
// state registry, commands from the page with named JSON arguments, events
// to the page, window events with refusable close requests, second launches,
// notifications, the app data folder, and the event loop with its exit
// code. The window itself is a Backend (backend.hpp): WebKitGTK, headless
// for tests, WebView2 on Windows.
//
// Threads: the thread that calls App::run is the main thread. Setup, window
// events, second launches, the command handler and the run-event callback
// run on it. emit, request_exit, the window operations and the resolvers
// may be called from any thread.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "calmhand/shell/context.hpp"
#include "calmhand/support/result.hpp"

namespace calmhand::shell {

class Backend;
class Core;

// One value per type. Registering a type that is already registered keeps
// the first value and answers false.
class StateRegistry {
 public:
  template <typename T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    return values_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(value))).second;
  }
  // The registered value, or null; never fails.
  template <typename T>
  std::shared_ptr<T> try_get() const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(std::type_index(typeid(T)));
    if (it == values_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }
  template <typename T>
  bool has() const {
    return try_get<T>() != nullptr;
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

// The one answer of a command call. Copies share the call; the first
// resolve or reject answers it, later ones are ignored and return false.
// Callable from any thread. When the last copy goes away unanswered the
// call is rejected with "command <name> ended without an answer", so the
// page never waits forever.
class Resolver {
 public:
  // Gets the answer as compact JSON text, exactly as the page will read it.
  using Sink = std::function<void(bool ok, std::string json_text)>;
  Resolver(std::string command, Sink sink);

  // Free JSON: written with its keys in byte order.
  bool resolve(nlohmann::json value) const;
  // A record its own writer has already turned into JSON text: the text
  // reaches the page as it stands, so its keys keep their order. Text that
  // is not exactly one JSON value rejects the call instead.
  bool resolve_json(std::string json_text) const;
  bool reject(nlohmann::json error) const;
  // The error text as a JSON string.
  bool reject_text(std::string_view text) const { return reject(nlohmann::json(std::string(text))); }
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// One call of the page to a program command.
struct Invoke {
  std::string command;
  nlohmann::json args = nlohmann::json::object();  // the named arguments
  Resolver resolver;
  std::string window_label;
};

// Decoders of named arguments. Their errors carry the shell's texts:
// "invalid args `<key>` for command `<cmd>`: <message>", where the message
// is "command <cmd> missing required key <key>" for a missing key and the
// decoder's "invalid type: ..., expected ..." for a wrong type.
Result<bool> arg_bool(const Invoke& call, std::string_view key);
Result<std::string> arg_string(const Invoke& call, std::string_view key);
// Any JSON value (the caller decodes it and words its own errors with
// args_error).
Result<nlohmann::json> arg_value(const Invoke& call, std::string_view key);
std::string args_error(std::string_view command, std::string_view key, std::string_view message);
// The text when a command needs registered state that is missing.
std::string missing_state_error(std::string_view command, std::string_view argument);

enum class WindowOp { show, hide, unminimize, set_focus };

// A window looked up by label. Each operation can fail; called off the main
// thread the operation is queued to it and answers once it is queued.
class AppHandle;

class Window {
 public:
  Window(std::shared_ptr<Core> core, std::string label);
  const std::string& label() const { return label_; }
  // The application the window belongs to (its state, notifications).
  AppHandle app() const;
  Result<void> show();
  Result<void> hide();
  Result<void> unminimize();
  Result<void> set_focus();

 private:
  Result<void> apply(WindowOp op);
  std::shared_ptr<Core> core_;
  std::string label_;
};

enum class WindowEventKind { close_requested };

class WindowEvent {
 public:
  explicit WindowEvent(WindowEventKind kind) : kind_(kind) {}
  WindowEventKind kind() const { return kind_; }
  // Refuses a close request: the window stays and the loop goes on.
  void prevent_close() { close_prevented_ = true; }
  bool close_prevented() const { return close_prevented_; }

 private:
  WindowEventKind kind_;
  bool close_prevented_ = false;
};

enum class ExitRequest {
  accepted,       // an exit is (now) in progress; the last code wins
  not_delivered,  // the loop cannot take it: use cleanup_and_exit
};

enum class RunEventKind {
  exit_requested,  // informational: an exit cannot be refused
  exit,            // once, on the main thread, after the loop has stopped
};
struct RunEvent {
  RunEventKind kind;
  int code = 0;
};

// A handle on the running application; cheap to copy.
class AppHandle {
 public:
  explicit AppHandle(std::shared_ptr<Core> core);

  // The window with that label, or null.
  std::shared_ptr<Window> get_window(std::string_view label) const;
  StateRegistry& state() const;
  // To every listener of the event in every page; any thread. An error
  // when the event name is not valid or the loop has ended.
  Result<void> emit(std::string_view event, const nlohmann::json& payload) const;
  // Any thread. The code is recorded even while an exit is in progress (the
  // process ends with the last code requested); a request during the exit
  // never cuts the exit callback short.
  ExitRequest request_exit(int code) const;
  // The shell's clean-up, then the immediate end of the process.
  [[noreturn]] void cleanup_and_exit(int code) const;
  // A desktop notification; an error when notifications were not
  // registered or the system refuses it.
  Result<void> notify(std::string_view title, std::string_view body) const;
  // Roaming application data + identifier on Windows, the XDG data home +
  // identifier on Linux; an error when unresolvable (callers fall back to
  // "calmhand" in the temporary folder).
  Result<std::filesystem::path> app_data_dir() const;
  bool on_main_thread() const;

 private:
  std::shared_ptr<Core> core_;
};

using SetupHandler = std::function<void(AppHandle&)>;
// Returns true when it recognised the command and took charge of the
// resolver; false leaves the call to the shell ("Command X not found").
using CommandHandler = std::function<bool(AppHandle&, Invoke&)>;
using WindowEventHandler = std::function<void(Window&, WindowEvent&)>;
// The second launch's arguments (program path first) and working folder.
using SecondInstanceHandler =
    std::function<void(AppHandle&, const std::vector<std::string>& argv, const std::string& cwd)>;
using RunEventHandler = std::function<void(AppHandle&, const RunEvent&)>;

struct LaunchInfo {
  std::vector<std::string> argv;  // program path first
  std::string cwd;
  // Where the single instance meets its second launches; empty: the
  // platform's default (a private socket folder under XDG_RUNTIME_DIR, or
  // the user's own named pipe on Windows; single_instance.hpp).
  std::filesystem::path instance_folder;
  // How long the launch keeps trying a running instance that does not take
  // it (ForwardOptions::ending_bound); none: the program's own bound.
  std::optional<std::chrono::milliseconds> ending_bound = std::nullopt;
};

class App;

// The exit code of a launch that reached a running instance which did not
// answer.
inline constexpr int kUnansweredExitCode = 1;

class Builder {
 public:
  Builder& single_instance(SecondInstanceHandler handler);
  Builder& notifications();
  Builder& invoke_handler(CommandHandler handler);
  Builder& setup(SetupHandler handler);
  Builder& on_window_event(WindowEventHandler handler);
  // Checks the single-instance guard first: when a running instance takes
  // this launch's arguments, the App is built as forwarded and its run()
  // returns 0 at once; when a running instance took the connection but did
  // not answer, run() says so in one line and returns kUnansweredExitCode
  // at once, so no second program runs. A running instance whose exit has
  // been requested takes no launch: build waits for it to go (within a
  // bound; past it, as unanswered) and the launch is then the first one.
  // Otherwise prepares the backend; the window is created hidden when run()
  // starts the loop, before setup.
  Result<App> build(ApplicationContext context, std::unique_ptr<Backend> backend, LaunchInfo launch);

 private:
  SecondInstanceHandler second_instance_;
  bool single_instance_ = false;
  bool notifications_ = false;
  CommandHandler invoke_;
  SetupHandler setup_;
  WindowEventHandler window_event_;
};

class App {
 public:
  explicit App(std::shared_ptr<Core> core);
  App(App&&) noexcept;
  App& operator=(App&&) noexcept;
  ~App();

  AppHandle handle() const;
  // This launch handed its arguments to a running instance.
  bool forwarded() const;
  // A running instance was reached but did not answer this launch.
  bool unanswered() const;
  // Runs the loop on the calling thread (the main thread from now on):
  // creates "main" hidden, runs setup, serves the page until an exit is
  // requested, delivers one exit event, returns the last requested code.
  int run(const RunEventHandler& on_run_event = {});

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace calmhand::shell
