#pragma once
// The program's last word on its own health, run on the main thread when
// the event loop reports its exit: stop a running trace, finish and upload
// the running session, queue the "session_end" health event, remove this
// run's crash marker, and deliver what is due within 3 seconds. Meanwhile
// the input host is asked to stop; at the end the exit waits, at most
// 2 seconds, for its teardown and its writer's last writes, so a setting
// changed just before quitting is in settings.json when the process ends.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "calmhand/desktop/health/health_context.hpp"
#include "calmhand/desktop/health/health_metrics.hpp"
#include "calmhand/desktop/local_state/app_diag.hpp"
#include "calmhand/desktop/outbox/outbox.hpp"
#include "calmhand/desktop/sessions/session_recorder.hpp"
#include "calmhand/platform-windows/host_writer.hpp"
#include "calmhand/support/clock.hpp"
#include "calmhand/support/guarded.hpp"
#include "calmhand/support/https.hpp"

namespace calmhand::host {
class HostControl;
}  // namespace calmhand::host

namespace calmhand::desktop {

// The run's live health record, shared by the status pump and the exit
// under one mutex.
struct LiveHealthState {
  HealthEventContext context;
  HealthCounters counters;
  std::uint64_t run_started_ms = 0;
  std::uint64_t last_accounting_ms = 0;
  std::optional<std::string> previous_preset;
  TimingBlock timing;
  // From the previous host status.
  bool status_seen = false;
  bool enabled = false;
  bool precision_hold = false;  // held while enabled
  bool helping = false;
};

// Adds the time since the last accounting step to the totals whose flags
// are set (saturating) and moves the step to the later of itself and now.
void close_time_accounting(LiveHealthState& state, std::uint64_t now_ms);

// What the exit uses of the desktop state.
struct ExitContext {
  SessionContext* sessions = nullptr;          // the session slot
  std::shared_ptr<Outbox> health_outbox;       // absent when it failed to open
  std::shared_ptr<const std::string> telemetry_endpoint;
  std::shared_ptr<std::atomic<bool>> exit_flag = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<Guarded<LiveHealthState>> health;
  // Stops trace sampling and finalises a running capture; its outcome is
  // not the exit's concern.
  std::function<void()> stop_trace_capture;
  Clock* clock = &real_clock();
  HttpsClient* https = nullptr;  // null: the process-wide client
  DiagSink diag;                 // empty: append_app_diag
  // The input host's stop request (null: no host to stop) and the writer
  // its settings and diagnostic lines go through (null: the process's).
  host::HostControl* host_control = nullptr;
  host::HostWriter* host_writer = nullptr;
  // Waits at most the bound until the host has stopped and its writes are
  // done (empty: the writer's wait_hosts_stopped).
  std::function<host::HostWriter::StopWait(std::chrono::milliseconds)> wait_for_host;
};

inline constexpr std::chrono::seconds exit_session_upload_timeout{3};
inline constexpr std::chrono::milliseconds exit_delivery_budget{3000};
// The host's teardown runs while the uploads do: it is given
// exit_host_stop_bound from the moment the exit asks it to stop, and at
// least exit_host_wait once the uploads are over, so the longest exit stays
// the uploads' 6 s and 2 s. Removing the tray icon alone can take 2 s (it
// does under Wine), and a busy machine adds to every step of the teardown.
inline constexpr std::chrono::milliseconds exit_host_stop_bound{5000};
inline constexpr std::chrono::milliseconds exit_host_wait{2000};

// The diagnostic lines' prefixes when the wait for the host ran out, and
// when it failed.
inline constexpr std::string_view kHostWaitRanOut =
    "host exit wait ran out (5 s from the stop request, at least 2 s after the uploads): ";
inline constexpr std::string_view kHostWaitFailed = "host exit wait failed: ";

// What each step of the exit did, in words for the exit line.
struct ExitReport {
  std::string session = "no running session";
  std::string session_end = "session_end not queued (already finalised)";
  std::string marker = "crash marker untouched";
  // Says "stopped" only when the wait saw the host stop.
  std::string host = "host not waited for";
};

// "exit: " and the four parts, e.g. "exit: session uploaded, session_end
// queued, crash marker removed, host stopped and its writes done".
std::string exit_line(const ExitReport& report);

// Every call stops the trace, asks the host to stop, uploads a running
// session and waits for the host; the health part runs once per process.
// Every failure becomes a diagnostic line or is dropped; the report says
// what happened.
ExitReport finalize_health_at_exit(ExitContext& context);

}  // namespace calmhand::desktop
