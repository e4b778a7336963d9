#pragma once
// Start-up construction: builds every part of the application state in a
// fixed order, registers the host observer, starts the host thread and the
// status pump thread, and starts one delivery pass of each queue. Folder
// and file problems switch one feature off with one diagnostic line; only a
// thread that cannot be started is fatal.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "calmhand/desktop/program/app_port.hpp"
#include "calmhand/desktop/program/desktop_host.hpp"
#include "calmhand/platform-windows/control.hpp"
#include "calmhand/platform-windows/data_dir.hpp"
#include "calmhand/support/result.hpp"

namespace calmhand::desktop {

// What the status pump thread receives: its own references to the shared
// parts it works on, and the application to emit events and request exit.
struct PumpHandles {
  std::shared_ptr<AppPort> app;
  std::string platform_kind;
  bool dev_shell = false;
  std::shared_ptr<SessionSlot> active_session;
  std::shared_ptr<std::atomic<std::uint8_t>> live_enabled;
  std::shared_ptr<Guarded<std::uint8_t>> live_preset;
  std::shared_ptr<Guarded<std::optional<std::string>>> quit_hotkey_text;
  std::shared_ptr<Guarded<LiveHealthState>> health_state;
  std::shared_ptr<std::atomic<bool>> health_flush_running;
  std::shared_ptr<const std::string> feedback_endpoint;
  std::shared_ptr<std::atomic<bool>> feedback_flush_running;
  std::shared_ptr<Guarded<TraceStore>> trace_store;
  std::shared_ptr<std::atomic<bool>> trace_flush_running;
  std::shared_ptr<const std::string> telemetry_endpoint;
  std::shared_ptr<Outbox> health_queue;
  std::shared_ptr<Outbox> feedback_queue;
  std::shared_ptr<TraceOutbox> trace_queue;
  std::shared_ptr<const DesktopRuntime> runtime;
};

// The status pump's side of start-up: the bounded channel between the
// host's observer and the pump thread.
class PumpLink {
 public:
  virtual ~PumpLink() = default;
  // An observer that sends into the channel through its own sender.
  virtual std::unique_ptr<host::HostObserver> make_observer() = 0;
  // The pump thread's body; it takes the receiving end.
  virtual std::function<void()> pump_body(PumpHandles handles) = 0;
  // Start-up is done with its own sender: the observer's is the last one.
  virtual void release_local_sender() = 0;
};

// Creates the channel (64 slots) and its zeroed queue statistics.
using PumpLinkFactory = std::function<std::unique_ptr<PumpLink>()>;

// Until the status pump is wired: an observer that drops every report and
// a pump thread that ends at once.
PumpLinkFactory inert_pump_link();

// The traces' part of start-up: prepare the folder, scan it into the store
// and open the delivery queue, each failure one line through `diag`.
struct TraceStartup {
  std::shared_ptr<Guarded<TraceStore>> store;
  std::shared_ptr<TraceOutbox> queue;
};
using TraceStartupStep = std::function<TraceStartup(const std::filesystem::path& traces_dir, const DiagSink& diag)>;

// Until the traces are wired: no store and no queue, nothing touched.
TraceStartupStep traces_not_wired();

struct StartupDeps {
  DesktopRuntime runtime;
  host::EnvLookup env = host::process_env;
  // The platform data folder holding settings.json.
  std::filesystem::path host_data_dir;
  PumpLinkFactory pump = inert_pump_link();
  TraceStartupStep traces = traces_not_wired();
  // Writes this run's own choices into settings.json in that folder. Run
  // by prepare_run_settings before build_app_state, which only reads the
  // file, so the run's identity, configuration hash and host all see the
  // same settings. Empty: nothing is written.
  std::function<void(const std::filesystem::path& host_data_dir)> prepare_settings;
  // Starts the host thread "calmhand-win32-host" with the host thread body;
  // the system error when it cannot be started.
  std::function<Result<void>()> start_host_thread;
};

// The run's own step on settings.json (prepare_settings), in the platform
// data folder (host_data_dir, filled from the environment when empty): the
// setup step runs it before build_app_state.
void prepare_run_settings(StartupDeps& deps);

// Builds the state; fails only when the host thread ("spawn win32 host
// thread: …") or the status pump thread cannot be started. Never writes
// settings.json.
Result<DesktopHost> build_app_state(std::shared_ptr<AppPort> app, std::filesystem::path sessions_dir,
                                    StartupDeps deps);

}  // namespace calmhand::desktop
