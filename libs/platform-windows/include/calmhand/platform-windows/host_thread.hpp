#pragma once
// The whole life of the Windows input host on its thread: start-up (tray,
// hotkeys, first-run balloon, geometry, engine, loop state, injector, wake
// path, timers, hook, display watch window), the message loop with its
// requests and control tick, and the teardown.
//
// The loop is split into start / pump one message / teardown so that the
// simulated desktop can drive it step by step from a test thread; run_host
// strings them together for a real thread.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "calmhand/support/service_host.hpp"
#include "calmhand/platform-windows/tray_icon.hpp"

namespace calmhand::host {

class WinApi;
class HostControl;
class HostClock;
class Injector;
class HostWriter;
struct HostLoopState;

struct HostEnvironment {
  WinApi* api = nullptr;
  HostControl* control = nullptr;
  // Holds settings.json, diag.jsonl and first-run.done.
  std::filesystem::path data_dir;
  // None: the process's injector thread, started on first use.
  Injector* injector = nullptr;
  // None: the process's host clock (made on first use, never destroyed).
  const HostClock* clock = nullptr;
  // None: the process's writer thread (host_writer.hpp), started on first
  // use. The host thread hands it every settings save and diagnostic line.
  HostWriter* writer = nullptr;
  // The starter already holds `writer` for this host (spawn_host_thread
  // does, before the thread exists); the host lets that hold go at the end
  // of its teardown. False: the host's start-up takes its own.
  bool writer_held = false;
  TrayAddRetry tray_retry;
  // None: wait on the host thread's own messages.
  StartupWait startup_wait;
  // The web host of the maker's feedback page (opened in the browser when
  // nobody is there to show the feedback form).
  std::string feedback_web_host{support::kServiceHost};
};

// The fatal start-up error: the tray cannot be built or the control loop's
// timers cannot be created.
struct StartError {
  enum class Kind : std::uint8_t { Tray, ControlLoop };
  Kind kind = Kind::Tray;
  std::string detail;
};

// Logs the failure, shows the "CalmHand could not start" message box and
// ends the process with exit code 1. No teardown runs.
[[noreturn]] void show_fatal_start_error(WinApi& api, const std::filesystem::path& diag_path,
                                         const StartError& error);

// The message box text of a fatal error, detail included.
std::string fatal_start_message(const StartError& error);

class HostLoop {
 public:
  // Runs the start-up on the calling thread, which becomes the host thread.
  // A fatal error never returns (see show_fatal_start_error).
  static std::unique_ptr<HostLoop> start(HostEnvironment env);
  ~HostLoop();
  HostLoop(const HostLoop&) = delete;
  HostLoop& operator=(const HostLoop&) = delete;

  // Waits for the next message and handles it. False once the loop has
  // ended (the quit message or a failed retrieval); then teardown() is due.
  bool pump_one();
  bool running() const;
  // Everything the host set up goes away again. Runs once; later calls and
  // the destructor do nothing more.
  void teardown();

  // Looks at the host from outside, for tests and the simulated-desktop
  // runner. Valid until teardown.
  const TrayIcon* tray() const;
  bool hook_installed() const;
  std::optional<std::string_view> quit_hotkey() const;
  std::optional<std::string_view> pause_hotkey() const;
  std::uint8_t tray_state_shown() const;
  TrayColour tray_colour_shown() const;
  std::uint32_t hook_install_attempts() const;
  std::optional<std::uint64_t> backoff_deadline_ms() const;
  const std::filesystem::path& diag_path() const;

 private:
  explicit HostLoop(std::unique_ptr<HostLoopState> state);
  std::unique_ptr<HostLoopState> state_;
};

// The host thread's name: its Windows description, and the part of it a
// Linux thread name holds (15 bytes; a longer name is refused whole).
inline constexpr char16_t kHostThreadDescription[] = u"calmhand-win32-host";
inline constexpr char kHostThreadLinuxName[] = "calmhand-win32-";
static_assert(sizeof(kHostThreadLinuxName) - 1 <= 15);

// Names the calling thread as the host thread: on Linux its thread name,
// and its description through `api`.
void name_host_thread(WinApi& api);

// start, pump until the loop ends, teardown.
void run_host(HostEnvironment env);

// The host thread of the program: the process's Windows interface and
// control surface, data_dir from the environment.
void host_thread_body(WinApi& api, HostControl& control);

// Starts a host thread (named by name_host_thread) running run_host(env)
// and lets it go; nothing waits for it. Before the thread exists it holds
// the host's writer (env.writer, none: the process's) for the host, so an
// exit that asks at once still waits for this host. False when the thread
// cannot be started (the hold is let go again).
bool spawn_host_thread(HostEnvironment env);
// The program's host thread: host_thread_body's host, started as above.
bool spawn_host_thread(WinApi& api, HostControl& control);

}  // namespace calmhand::host
