#include "calmhand/desktop/sessions/exit_finalisation.hpp"

#include <algorithm>
#include <chrono>

#include "calmhand/desktop/health/health_event.hpp"
#include "calmhand/desktop/local_state/crash_marker.hpp"
#include "calmhand/desktop/outbox/delivery.hpp"
#include "calmhand/desktop/sessions/session_upload.hpp"
#include "calmhand/platform-windows/control.hpp"
#include "calmhand/platform-windows/host_writer.hpp"
#include "calmhand/support/atomic_write.hpp"
#include "calmhand/support/saturating.hpp"

namespace calmhand::desktop {

void close_time_accounting(LiveHealthState& state, std::uint64_t now_ms) {
  const std::uint64_t elapsed = now_ms > state.last_accounting_ms ? now_ms - state.last_accounting_ms : 0;
  HealthCounters& c = state.counters;
  if (state.enabled) c.enabled_ms = support::saturating_add(c.enabled_ms, elapsed);
  if (state.precision_hold) c.precision_hold_ms = support::saturating_add(c.precision_hold_ms, elapsed);
  if (state.helping) c.helping_ms = support::saturating_add(c.helping_ms, elapsed);
  state.last_accounting_ms = std::max(state.last_accounting_ms, now_ms);
}

namespace {

void report(const ExitContext& context, const std::string& line) {
  if (context.diag) {
    context.diag(line);
  } else {
    append_app_diag(line);
  }
}

// Takes the running session out of the slot (a poisoned slot counts as
// empty) and uploads it with the exit's short time-out.
void finish_running_session(ExitContext& context, ExitReport& report) {
  if (context.sessions == nullptr) return;
  std::optional<SessionRecorder> recorder;
  {
    auto slot = context.sessions->slot->lock();
    if (slot.poisoned()) {
      report.session = "no session upload (session slot poisoned)";
    } else {
      recorder = std::move(*slot);
      slot->reset();
    }
  }
  if (!recorder) return;
  const std::optional<std::string> endpoint =
      context.telemetry_endpoint ? std::optional<std::string>(*context.telemetry_endpoint) : std::nullopt;
  const SessionSummary summary = upload_session(std::move(*recorder), false, endpoint, exit_session_upload_timeout,
                                                *context.clock, context.https);
  if (summary.uploaded) {
    report.session = "session uploaded";
  } else if (summary.upload_skipped) {
    report.session = "session not uploaded (no telemetry endpoint)";
  } else {
    report.session = "session not uploaded (" + summary.upload_error.value_or("upload failed") + ")";
  }
}

// Deletes the crash marker when it is this run's; another run's stays.
void clear_crash_marker(const ExitContext& context, Outbox& outbox, const Uuid& this_run, ExitReport& out) {
  const auto path = crash_marker_path(outbox);
  auto marker = read_crash_marker(outbox.files(), path);
  if (!marker) {
    if (marker.error().is(ErrorKind::not_found)) {
      out.marker = "no crash marker";
      return;
    }
    report(context, "health crash marker clear failed: " + marker.error().text());
    out.marker = "crash marker not removed (" + marker.error().text() + ")";
    return;
  }
  if (marker->context.client_session_id != this_run) {
    out.marker = "another run's crash marker left";
    return;
  }
  if (auto removed = remove_file_if_present(outbox.files(), path); !removed) {
    report(context, "health crash marker clear failed: " + removed.error().text());
    out.marker = "crash marker not removed (" + removed.error().text() + ")";
    return;
  }
  out.marker = "crash marker removed";
}

// What the exit leaves in place when it returns before clearing the
// marker, as found on disk: a run whose start-up could not write its
// marker (a full disk, a read-only folder) has none to keep. `this_run`
// tells this run's marker from another's where it is known.
std::string kept_marker_text(Outbox& outbox, const std::optional<Uuid>& this_run) {
  auto marker = read_crash_marker(outbox.files(), crash_marker_path(outbox));
  if (!marker) {
    if (marker.error().is(ErrorKind::not_found)) return "no crash marker";
    return "crash marker unreadable (" + marker.error().text() + ")";
  }
  if (this_run && marker->context.client_session_id != *this_run) return "another run's crash marker left";
  return "crash marker kept";
}

// The health part: at most once per process, guarded by the exit flag.
void finalize_health_part(ExitContext& context, ExitReport& out) {
  if (context.exit_flag->exchange(true)) return;
  if (!context.health_outbox || !context.health) {
    out.session_end = "session_end not queued (no health outbox)";
    return;
  }
  Outbox& outbox = *context.health_outbox;

  const std::uint64_t now_ms = context.clock->unix_ms();
  HealthEventV1 event;
  Uuid this_run;
  {
    auto health = context.health->lock();
    if (health.poisoned()) {
      report(context, "health finalization lock failed: " + std::string(poisoned_lock_text));
      out.session_end = "session_end not queued (health state lock poisoned)";
      // The run's context is set once at start-up and never changed, so
      // it still names this run's marker.
      out.marker = kept_marker_text(outbox, health->context.client_session_id);
      return;
    }
    const Uuid event_id = Uuid::random_v4();
    close_time_accounting(*health, now_ms);
    event = build_health_event(health->context, EventKind::session_end, event_id, now_ms,
                               build_health_metrics(health->counters, health->timing), std::nullopt);
    this_run = health->context.client_session_id;
  }

  auto queued = enqueue_outbox_event(outbox, event, retention_for(EventKind::session_end), now_ms);
  if (!queued) {
    // The marker stays, so the next start reports this run as a crash.
    report(context, "health session-end enqueue failed: " + queued.error().text());
    out.session_end = "session_end not queued (" + queued.error().text() + ")";
    out.marker = kept_marker_text(outbox, this_run);
    return;
  }
  out.session_end = "session_end queued";
  // A record that was written but whose prune failed is queued all the
  // same: the exit is orderly and the marker must go.
  if (queued->prune_error) report(context, "health session-end enqueue failed: " + queued->prune_error->text());

  clear_crash_marker(context, outbox, this_run, out);

  if (!context.telemetry_endpoint) return;
  HttpsClient& http = context.https != nullptr ? *context.https : process_https_client();
  deliver_due_at_exit(outbox, http, *context.clock, *context.telemetry_endpoint, now_ms, exit_delivery_budget);
}

// The host's teardown runs on its own thread while the exit works; what it
// hands to its writer last (a settings change made just before quitting,
// a save waiting out its retry pause) must be written before the process
// ends, so the exit waits for it, within its bound: what is left of the
// host's stop bound since `asked_us` (the exit's clock), and never less
// than the wait after the uploads.
void wait_for_host(ExitContext& context, std::uint64_t asked_us, ExitReport& out) {
  const std::uint64_t now_us = context.clock->monotonic_us();
  const auto since_asked = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::microseconds(now_us > asked_us ? now_us - asked_us : 0));
  const std::chrono::milliseconds bound = std::max(exit_host_stop_bound - since_asked, exit_host_wait);
  host::HostWriter::StopWait waited = host::HostWriter::StopWait::host_running;
  try {
    if (context.wait_for_host) {
      waited = context.wait_for_host(bound);
    } else {
      host::HostWriter& writer = context.host_writer != nullptr ? *context.host_writer : host::process_host_writer();
      waited = writer.wait_hosts_stopped(bound);
    }
  } catch (const std::exception& e) {
    // Nothing is known of the host: it is not reported as stopped.
    out.host = std::string("host wait failed (") + e.what() + ")";
    report(context, std::string(kHostWaitFailed) + e.what());
    return;
  } catch (...) {
    out.host = "host wait failed";
    report(context, std::string(kHostWaitFailed) + "unknown failure");
    return;
  }
  switch (waited) {
    case host::HostWriter::StopWait::done:
      out.host = "host stopped and its writes done";
      return;
    case host::HostWriter::StopWait::host_running:
      out.host = "host still running when its wait ran out";
      report(context, std::string(kHostWaitRanOut) + "the host has not stopped");
      return;
    case host::HostWriter::StopWait::writes_pending:
      out.host = "host stopped, its writes still pending when its wait ran out";
      report(context, std::string(kHostWaitRanOut) + "settings or diagnostic lines not yet written");
      return;
  }
}

}  // namespace

std::string exit_line(const ExitReport& report) {
  return "exit: " + report.session + ", " + report.session_end + ", " + report.marker + ", " + report.host;
}

ExitReport finalize_health_at_exit(ExitContext& context) {
  ExitReport out;
  // Asked first, so the teardown runs while the exit works (a no-op when a
  // quit already asked; every road to the exit ends the host).
  const std::uint64_t asked_us = context.clock->monotonic_us();
  try {
    if (context.host_control != nullptr) context.host_control->request(context.host_control->stop_requested, 1);
  } catch (...) {
  }
  // The exit runs inside the event loop's callback: a failure of one step
  // is dropped and never ends the process early.
  try {
    if (context.stop_trace_capture) context.stop_trace_capture();
  } catch (...) {
  }
  try {
    finish_running_session(context, out);
  } catch (...) {
  }
  try {
    finalize_health_part(context, out);
  } catch (...) {
  }
  try {
    wait_for_host(context, asked_us, out);
  } catch (...) {
  }
  return out;
}

}  // namespace calmhand::desktop
