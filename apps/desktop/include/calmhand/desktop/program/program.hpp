#pragma once
// The program on the web-view shell: the entry with its registrations in
// order, the setup step that decides the whole start-up, and the exit
// branch of the run-event callback, which finalises health once when an
// application state is registered.

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calmhand/desktop/local_state/consent.hpp"
#include "calmhand/desktop/program/app_port.hpp"
#include "calmhand/desktop/program/app_startup.hpp"
#include "calmhand/shell/app.hpp"
#include "calmhand/shell/assets.hpp"
#include "calmhand/shell/backend.hpp"

namespace calmhand::desktop {

class WindowsServices;

inline constexpr std::string_view kQuitSwitch = "--quit";
inline constexpr std::string_view kMinimizedSwitch = "--minimized";
inline constexpr std::string_view kNavigateEvent = "app://navigate";

// "--quit" as a whole argument, case-sensitive.
bool has_quit_switch(const std::vector<std::string>& argv);
// "--minimized" as a whole argument, only A to Z folded.
bool has_minimized_switch(const std::vector<std::string>& argv);

// What the consent record asks of the start-up.
enum class ConsentRoute {
  record_session,  // accepted under the current copy: start a session
  settled,         // refused under the current copy
  ask,             // undecided or another copy: show the consent view
};
ConsentRoute consent_route(const ConsentState& consent);

// The shell application as the desktop side sees it.
class ShellAppPort final : public AppPort {
 public:
  explicit ShellAppPort(shell::AppHandle app) : app_(std::move(app)) {}
  bool emit(std::string_view event, const nlohmann::json& payload) override;
  bool request_exit(int code) override;
  void cleanup_and_exit(int code) override;
  void show_main_window() override;
  void hide_main_window() override;

 private:
  shell::AppHandle app_;
};

void show_main_window(const shell::AppHandle& app);
void hide_main_window(const shell::AppHandle& app);

// The handlers that the command surface, the close-to-tray rule and the
// second launch provide. Empty ones get the fallbacks of this file: every
// command unknown, a close request refused with the window hidden, a second
// launch with "--quit" ending the program, else showing the window unless
// "--minimized" is given.
struct ProgramHandlers {
  shell::SecondInstanceHandler on_second_instance;
  shell::CommandHandler invoke_handler;
  shell::WindowEventHandler on_window_event;
  // The traces' step at exit: stops a running capture (empty until wired).
  std::function<void(const DesktopHost&)> stop_trace_capture;
};

// How a start-up that cannot run at all is presented: a line on standard
// error and in the diagnostic log, then the end of the process (code 1).
using FatalStart = std::function<void(const std::string& text)>;
FatalStart fatal_start_on_stderr();

// Start-up and exit lines for a person watching the program run (the
// Linux program prints them); empty: none.
using ProgramLog = std::function<void(const std::string& line)>;

struct ProgramDeps {
  std::vector<std::string> argv;  // program path first
  std::string cwd;
  std::filesystem::path instance_folder;  // empty: the shell's default
  StartupDeps startup;
  ProgramHandlers handlers;
  FatalStart fatal = fatal_start_on_stderr();
  ProgramLog log;
};

// The diagnostic line of a session that could not start at start-up,
// followed by the folder and the error.
inline constexpr std::string_view kSessionStartFailed = "session start failed: ";

// The setup step (runs once on the main thread when the loop is ready).
// `port` carries its window operations, page event and exit request.
void setup_app(shell::AppHandle& app, AppPort& port, const std::vector<std::string>& argv, StartupDeps deps,
               const FatalStart& fatal, const ProgramLog& log = {});

// The exit branch: finalise health with the registered state, if any.
void on_run_event(shell::AppHandle& app, const shell::RunEvent& event,
                  const std::function<void(const DesktopHost&)>& stop_trace_capture, const ProgramLog& log = {});

// Builds the context on its 8 MiB thread, registers everything in order,
// builds the application on `backend` and runs the loop. Returns the exit
// code: the caller ends the process with quick_exit, so no destructor of a
// process-wide object races a thread that is still running.
int run_app(const shell::AssetTable& assets, std::unique_ptr<shell::Backend> backend, ProgramDeps deps,
            std::FILE* err = stderr);

}  // namespace calmhand::desktop
