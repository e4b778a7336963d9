#include "calmhand/desktop/exit_finalisation.hpp"

#include "calmhand/desktop/crash_marker.hpp"
#include "calmhand/desktop/delivery.hpp"
#include "calmhand/desktop/health_event.hpp"
#include "calmhand/desktop/session_upload.hpp"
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
void finish_running_session(ExitContext& context) {
  if (context.sessions == nullptr) return;
  std::optional<SessionRecorder> recorder;
  {
    auto slot = context.sessions->slot->lock();
    if (!slot.poisoned()) {
      recorder = std::move(*slot);
      slot->reset();
    }
  }
  if (!recorder) return;
  const std::optional<std::string> endpoint =
      context.telemetry_endpoint ? std::optional<std::string>(*context.telemetry_endpoint) : std::nullopt;
  (void)upload_session(std::move(*recorder), false, endpoint, exit_session_upload_timeout, *context.clock,
                       context.https);
}

// The health part: at most once per process, guarded by the exit flag.
void finalize_health_part(ExitContext& context) {
  if (context.exit_flag->exchange(true)) return;
  if (!context.health_outbox || !context.health) return;
  Outbox& outbox = *context.health_outbox;

  const std::uint64_t now_ms = context.clock->unix_ms();
  HealthEventV1 event;
  Uuid this_run;
  {
    auto health = context.health->lock();
    if (health.poisoned()) {
      report(context, "health finalization lock failed: " + std::string(poisoned_lock_text));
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
    return;
  }
  // A record that was written but whose prune failed is queued all the
  // same: the exit is orderly and the marker must go.
  if (queued->prune_error) report(context, "health session-end enqueue failed: " + queued->prune_error->text());

  if (auto cleared = clear_own_crash_marker(outbox, this_run); !cleared) {
    report(context, "health crash marker clear failed: " + cleared.error().text());
  }

  if (!context.telemetry_endpoint) return;
  HttpsClient& http = context.https != nullptr ? *context.https : process_https_client();
  deliver_due_at_exit(outbox, http, *context.clock, *context.telemetry_endpoint, now_ms, exit_delivery_budget);
}

}  // namespace

void finalize_health_at_exit(ExitContext& context) {
  // The exit runs inside the event loop's callback: a failure of one step
  // is dropped and never ends the process early.
  try {
    if (context.stop_trace_capture) context.stop_trace_capture();
  } catch (...) {
  }
  try {
    finish_running_session(context);
  } catch (...) {
  }
  try {
    finalize_health_part(context);
  } catch (...) {
  }
}

}  // namespace calmhand::desktop
