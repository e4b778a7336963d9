#pragma once
// The four trace commands of the page and the status pump's two trace
// duties, over an explicit context instead of the whole application state.
// Every answer is a TraceStatus (with "deliveryState" filled) or the error
// text the page receives. No function here holds two locks at once: the
// queue's lock is taken only after the store's was released.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "calmhand/desktop/health/health_context.hpp"
#include "calmhand/desktop/local_state/app_diag.hpp"
#include "calmhand/desktop/traces/trace_outbox.hpp"
#include "calmhand/desktop/traces/trace_store.hpp"
#include "calmhand/platform-windows/control.hpp"
#include "calmhand/support/clock.hpp"

namespace calmhand::desktop {

inline constexpr std::string_view kTraceDeleteQueueFailedPrefix = "trace_delete_queue_failed: ";

struct TraceCommandContext {
  std::shared_ptr<SharedTraceStore> store;  // always present
  std::shared_ptr<TraceOutbox> queue;       // absent when the queue could not be opened
  // A copy of the run's HealthEventContext for a new delivery record, taken
  // under the health state's lock; nothing when that lock is marked.
  std::function<std::optional<HealthEventContext>()> copy_run_context;
  // The host's trace switch and spacing stamp.
  host::HostControl* control = nullptr;  // nullptr: process_host_control()
  const Clock* clock = nullptr;          // nullptr: the system clock
  DiagSink diag;                         // the pump's failure lines; empty: append_app_diag
  // Starts a trace flush pass when one may start (the flush starter with
  // the trace queue, the telemetry endpoint and the running flag).
  std::function<void()> start_trace_flush;
};

// Checks the queue's room (a full queue starts a flush and answers its
// error), then starts a capture.
TraceAnswer start_trace(const TraceCommandContext& context);

// Clears the trace switch, finalises a running capture, queues it for
// delivery, starts a trace flush and answers the current status. Also the
// first step of the exit finalisation (which ignores the answer).
TraceAnswer stop_trace_capture(const TraceCommandContext& context);
inline TraceAnswer stop_trace(const TraceCommandContext& context) { return stop_trace_capture(context); }

TraceAnswer current_trace_status(const TraceCommandContext& context);
inline TraceAnswer get_trace_status(const TraceCommandContext& context) { return current_trace_status(context); }

// Marks the trace's delivery record for remote deletion, then deletes the
// local file and the saved entry, then starts a trace flush.
TraceAnswer delete_trace(const TraceCommandContext& context, std::string_view trace_id);

// The pump's trace sample: offer_trace_sample on the store. Never allocates.
inline void pump_trace_sample(const TraceCommandContext& context, const host::TraceSample& sample) noexcept {
  offer_trace_sample(*context.store, sample);
}

// The pump's automatic end, for every pass of its loop: only while the
// trace switch is set and the capture has run 10 000 ms at `now_ms`, clears
// the switch, finalises, queues and starts a flush; failures become the
// lines "trace finalization failed: " and "automatic trace enqueue failed: ".
// True when it ended a capture.
bool end_expired_trace_capture(const TraceCommandContext& context, std::uint64_t now_ms);

}  // namespace calmhand::desktop
