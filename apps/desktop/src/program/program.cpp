/*
 * Runs the desktop program from its launch arguments to its exit code. run_app puts the handlers
 * into a shell builder, builds the context and the app, then runs the event loop. During setup,
 * setup_app deals with the quit switch, builds the application state, starts a recording if
 * consent allows it and decides whether the window appears. When the loop reports its exit,
 * on_run_event finalises the state that setup registered in app.state(). That registered
 * DesktopHost links the phases, and its readers here cope with its absence, as after a
 * first-launch quit.
 */
#include "calmhand/desktop/program/program.hpp"

#include <cstdlib>

#include "calmhand/desktop/local_state/app_data.hpp"
#include "calmhand/desktop/local_state/app_diag.hpp"
#include "calmhand/desktop/program/process_exit.hpp"
#include "calmhand/desktop/program/windows_services.hpp"
#include "calmhand/desktop/sessions/exit_finalisation.hpp"
#include "calmhand/desktop/sessions/session_recorder.hpp"
#include "calmhand/platform-windows/control.hpp"
#include "calmhand/shell/config.hpp"
#include "calmhand/shell/context.hpp"

namespace calmhand::desktop {

// The match is exact, so a different letter case does not count as a quit request.
bool has_quit_switch(const std::vector<std::string>& argv) {
  for (const std::string& arg : argv) {
    if (arg == kQuitSwitch) return true;
  }
  return false;
}

// Unlike the quit switch, this one is matched without regard to ASCII case. Only the argument is
// folded, so kMinimizedSwitch itself must be written in lower case.
bool has_minimized_switch(const std::vector<std::string>& argv) {
  // Only A to Z change: 'M' is 12 past 'A' and so becomes 'm'. The result does not depend on the
  // locale.
  const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (const std::string& arg : argv) {
    // Equal lengths are settled first, which keeps the index into kMinimizedSwitch below in range.
    if (arg.size() != kMinimizedSwitch.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < arg.size() && same; ++i) same = fold(arg[i]) == kMinimizedSwitch[i];
    if (same) return true;
  }
  return false;
}

// An answer counts only for the consent text it was given to: if copy_version differs from the
// current one, even an earlier acceptance leads back to ask. The accepted flag is read only after
// that check.
ConsentRoute consent_route(const ConsentState& consent) {
  if (!consent.decided || consent.copy_version != kConsentCopyVersion) return ConsentRoute::ask;
  return consent.accepted ? ConsentRoute::record_session : ConsentRoute::settled;
}

void show_main_window(const shell::AppHandle& app) {
  auto window = app.get_window(shell::kMainWindowLabel);
  if (!window) return;
  // Each is tried even when the one before failed.
  (void)window->show();
  (void)window->unminimize();
  (void)window->set_focus();
}

void hide_main_window(const shell::AppHandle& app) {
  if (auto window = app.get_window(shell::kMainWindowLabel)) (void)window->hide();
}

bool ShellAppPort::emit(std::string_view event, const nlohmann::json& payload) {
  return app_.emit(event, payload).has_value();
}

// True means accepted and nothing else. With any other answer the caller must end the program
// another way, as setup_app does with cleanup_and_exit.
bool ShellAppPort::request_exit(int code) { return app_.request_exit(code) == shell::ExitRequest::accepted; }

void ShellAppPort::cleanup_and_exit(int code) { app_.cleanup_and_exit(code); }

void ShellAppPort::show_main_window() { desktop::show_main_window(app_); }

void ShellAppPort::hide_main_window() { desktop::hide_main_window(app_); }

// The text goes to stderr first and is flushed, because end_process comes last and buffered output
// could be lost with it.
FatalStart fatal_start_on_stderr() {
  return [](const std::string& text) {
    std::fprintf(stderr, "calmhand: cannot start: %s\n", text.c_str());
    std::fflush(stderr);
    append_app_diag("start-up failed: " + text);
    // Threads may already run: nothing process-wide is destroyed.
    end_process(1);
  };
}

namespace {

// Asks the loop to end with 0; when it cannot take the request, the shell
// cleans up and the process ends at once.
void exit_zero(const shell::AppHandle& app) {
  if (app.request_exit(0) == shell::ExitRequest::not_delivered) app.cleanup_and_exit(0);
}

// A second launch can arrive when no DesktopHost is registered, or one without a runtime or
// control. The process-wide control is then used, so the caller gets a valid reference in each
// case.
host::HostControl& control_of(const shell::AppHandle& app) {
  if (auto host = app.state().try_get<DesktopHost>(); host && host->runtime && host->runtime->control != nullptr) {
    return *host->runtime->control;
  }
  return host::process_host_control();
}

// Used when run_app is given no second-instance handler. For a quit, the host is asked to stop
// before the loop is asked to end. Otherwise the window comes forward, unless the second launch
// was a minimized one.
void fallback_second_instance(shell::AppHandle& app, const std::vector<std::string>& argv, const std::string&) {
  if (has_quit_switch(argv)) {
    hide_main_window(app);
    host::HostControl& control = control_of(app);
    control.request(control.stop_requested, 1);
    exit_zero(app);
    return;
  }
  if (!has_minimized_switch(argv)) show_main_window(app);
}

// Closing only hides the window: the close is cancelled first, so the window still exists and a
// later show_main_window can find it.
void fallback_window_event(shell::Window& window, shell::WindowEvent& event) {
  if (event.kind() != shell::WindowEventKind::close_requested) return;
  event.prevent_close();
  (void)window.hide();
}

}  // namespace

// The order matters: quit switch, state, consent, then window visibility. A quit or a failed build
// returns before any state is registered, and an open consent question returns before the switches
// that keep the window hidden are looked at.
void setup_app(shell::AppHandle& app, AppPort& port, const std::vector<std::string>& argv, StartupDeps deps,
               const FatalStart& fatal, const ProgramLog& log) {
  const auto say = [&log](const std::string& line) {
    if (log) log(line);
  };
  // First-launch quit: nothing is built, nothing is written.
  if (has_quit_switch(argv)) {
    port.hide_main_window();
    if (!port.request_exit(0)) app.cleanup_and_exit(0);
    say("setup: --quit with no running instance: exit 0, nothing started");
    return;
  }

  const auto resolve = [&app] { return app.app_data_dir(); };
  const std::filesystem::path sessions_dir = app_data_dir_or_temp(resolve) / kSessionsFolder;
  // These two are taken out of deps now, because deps is moved into build_app_state below and its
  // members must not be read after that.
  Files& files = *deps.runtime.files;
  WindowsServices* services = deps.runtime.services;

  // Must run while deps is still whole, since the next statement gives it away.
  prepare_run_settings(deps);
  auto built = build_app_state(std::make_shared<ShellAppPort>(app), sessions_dir, std::move(deps));
  if (!built) {
    // The handler from fatal_start_on_stderr ends the process here. With one that returns, or
    // none, setup stops without a registered state, and on_run_event later finds nothing to
    // finalise.
    if (fatal) fatal(built.error().text());
    return;
  }
  auto host = std::make_shared<DesktopHost>(std::move(*built));
  // A copy is registered while the local host serves the rest of setup. Both reach the same
  // active_session slot through their pointers, so a session started below is seen through either.
  app.state().manage(std::make_shared<DesktopHost>(*host));
  say("setup: state built in " + sessions_dir.parent_path().string() + ", host thread and status pump started" +
      (host->health_queue ? "" : ", no health outbox") + (host->feedback_queue ? "" : ", no feedback outbox") +
      (host->crashed_session_id ? ", the last run crashed: recovery event queued" : ""));

  const ConsentState consent = load_consent(files, app_data_dir_or_temp(resolve));
  switch (consent_route(consent)) {
    case ConsentRoute::record_session: {
      bool running = false;
      {
        // The inner block drops the lock before start_session is called. A poisoned lock leaves
        // running false, so a start is still tried.
        auto slot = host->active_session->lock();
        running = !slot.poisoned() && slot->has_value();
      }
      if (!running) {
        SessionContext sessions = session_context_of(*host);
        auto started = start_session(sessions, settings_snapshot(*host));
        if (started) {
          say("setup: consent given: session recording started");
        } else {
          // The program goes on without a session, but never silently: a
          // folder that cannot be written (read-only, full) would otherwise
          // stop the person's history without a word anywhere.
          const std::string reason =
              "recording could not start in " + sessions_dir.string() + " (" + started.error().text() + ")";
          const std::string line = std::string(kSessionStartFailed) + reason;
          // Without a diag sink in the runtime the line goes to the application log directly, so
          // the failure is reported on both paths.
          if (host->runtime->diag) {
            host->runtime->diag(line);
          } else {
            append_app_diag(line);
          }
          say("setup: consent given: no session: " + reason);
        }
      }
      break;
    }
    case ConsentRoute::settled:
      say("setup: consent refused: no session");
      break;
    case ConsentRoute::ask:
      // The consent question is never left hidden, whatever the switches.
      (void)port.emit(kNavigateEvent, nlohmann::json("consent"));
      port.show_main_window();
      say("setup: consent to ask: app://navigate \"consent\" sent, window shown");
      return;
  }

  // Checked before the startup task, so an explicit switch settles the matter without querying the
  // Windows services.
  if (has_minimized_switch(argv)) {
    say("setup: --minimized: window stays hidden");
    return;
  }
  // With no services there is no way to recognise a startup-task launch, and the window is shown.
  if (services != nullptr && launched_by_startup_task(*services)) {
    say("setup: started by the startup task: window stays hidden");
    return;
  }
  port.show_main_window();
  say("setup: window shown");
}

// Acts on the exit event alone; the other kinds pass through without effect.
void on_run_event(shell::AppHandle& app, const shell::RunEvent& event,
                  const std::function<void(const DesktopHost&)>& stop_trace_capture, const ProgramLog& log) {
  if (event.kind != shell::RunEventKind::exit) return;
  auto host = app.state().try_get<DesktopHost>();
  if (!host) {
    if (log) log("exit: no application state, nothing to finalise");
    return;
  }
  SessionContext sessions = session_context_of(*host);
  std::function<void()> stop;
  // The closure refers to the local host and to the caller's function, so it must not be kept
  // beyond this call. With no capture function, stop stays empty.
  if (stop_trace_capture) stop = [&stop_trace_capture, &host] { stop_trace_capture(*host); };
  ExitContext exit = exit_context_of(*host, sessions, std::move(stop));
  const ExitReport report = finalize_health_at_exit(exit);
  if (log) log(exit_line(report));
}

// Returns the context's exit code when no context could be built, 1 when the app could not be
// built, and otherwise the code from the event loop.
int run_app(const shell::AssetTable& assets, std::unique_ptr<shell::Backend> backend, ProgramDeps deps,
            std::FILE* err) {
  const std::vector<std::string> argv = deps.argv;
  ProgramHandlers handlers = std::move(deps.handlers);
  // Held through a shared pointer so that copies of the setup closure share one StartupDeps.
  auto startup = std::make_shared<StartupDeps>(std::move(deps.startup));
  const FatalStart fatal = deps.fatal;
  const ProgramLog log = deps.log;

  shell::Builder builder;
  // Each handler that the caller left empty is replaced by a fallback, so the builder gets a
  // callable one. The fallback for commands returns false without touching the invoke.
  builder.single_instance(handlers.on_second_instance ? handlers.on_second_instance
                                                      : shell::SecondInstanceHandler(fallback_second_instance));
  builder.notifications();
  builder.invoke_handler(handlers.invoke_handler ? handlers.invoke_handler
                                                 : shell::CommandHandler([](shell::AppHandle&, shell::Invoke&) {
                                                     return false;
                                                   }));
  builder.setup([argv, startup, fatal, log](shell::AppHandle& app) {
    ShellAppPort port(app);
    // Setup runs once; the start-up takes its own copy of the facilities.
    setup_app(app, port, argv, *startup, fatal, log);
  });
  builder.on_window_event(handlers.on_window_event ? handlers.on_window_event
                                                   : shell::WindowEventHandler(fallback_window_event));

  shell::ContextOutcome context = shell::build_context_on_thread(assets, err);
  if (!context.context) return context.exit_code;

  auto app = builder.build(std::move(*context.context), std::move(backend),
                           shell::LaunchInfo{argv, deps.cwd, deps.instance_folder});
  if (!app) {
    std::fprintf(err, "calmhand: fatal: the application could not be built: %s\n", app.error().text().c_str());
    std::fflush(err);
    return 1;
  }
  const auto stop_trace = handlers.stop_trace_capture;
  const int code = app->run([stop_trace, log](shell::AppHandle& handle, const shell::RunEvent& event) {
    on_run_event(handle, event, stop_trace, log);
  });
  // A forwarded launch ran no program of its own: its arguments went to the instance already
  // running, and the log says so instead of giving a plain exit code.
  if (log) log(app->forwarded() ? "second launch: arguments handed to the running instance, exit 0"
                                : "exit code " + std::to_string(code));
  return code;
}

}  // namespace calmhand::desktop
