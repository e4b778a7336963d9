/*
 * Carries out the trace commands: start, stop, status, delete, and ending a capture whose time is
 * up. A finished capture is written to a file under the store's lock, then queued for delivery if
 * there is a queue, and then a flush is requested. The store's lock and the queue's lock are not
 * held together here; each is released before the other side is used. Answers about a trace are
 * completed with its delivery state from the queue.
 */
#include "calmhand/desktop/traces/trace_commands.hpp"

namespace calmhand::desktop {
namespace {

host::HostControl& control_of(const TraceCommandContext& c) {
  return c.control != nullptr ? *c.control : host::process_host_control();
}

std::uint64_t now_of(const TraceCommandContext& c) { return (c.clock != nullptr ? *c.clock : real_clock()).unix_ms(); }

void start_flush(const TraceCommandContext& c) {
  if (c.start_trace_flush) c.start_trace_flush();
}

void report(const TraceCommandContext& c, const std::string& line) {
  if (c.diag) {
    c.diag(line);
  } else {
    append_app_diag(line);
  }
}

}  // namespace

TraceAnswer start_trace(const TraceCommandContext& context) {
  if (context.queue) {
    const std::uint64_t now = now_of(context);
    Result<void> room;
    {
      // The lock covers only the room check, so it is free again before a flush or a capture
      // starts.
      auto guard = context.queue->lock().lock();
      room = check_trace_queue_room(context.queue->files(), context.queue->traces_dir(), now);
    }
    if (!room) {
      // A full queue refuses the new capture but still asks for a flush of what is waiting.
      start_flush(context);
      return tl::unexpected(room.error().text());
    }
  }
  auto started = start_trace_capture(*context.store, control_of(context), now_of(context));
  if (!started) return started;
  return fill_delivery_state(std::move(started), context.queue.get());
}

TraceAnswer stop_trace_capture(const TraceCommandContext& context) {
  // Sampling is switched off before anything that can fail, so each error return below leaves it
  // off.
  control_of(context).sample_trace_enabled.store(0, std::memory_order_release);
  const std::uint64_t now = now_of(context);
  std::optional<SavedTrace> saved;
  {
    auto guard = context.store->lock();
    if (guard.poisoned()) return tl::unexpected(std::string(poisoned_lock_text));
    auto written = write_trace_file(*guard, now);
    if (!written) return tl::unexpected(written.error().text());
    saved = std::move(*written);
  }
  // Nothing saved means nothing to queue; the call still requests a flush and answers with the
  // current status.
  if (saved && context.queue) {
    std::optional<HealthEventContext> run_context;
    if (context.copy_run_context) run_context = context.copy_run_context();
    // The trace file is already written at this point, so this error means it was not queued, not
    // that it was lost.
    if (!run_context) return tl::unexpected(std::string(poisoned_lock_text));
    if (auto queued = enqueue_trace_delivery(*context.queue, *saved, *run_context, now); !queued) {
      return tl::unexpected(queued.error().text());
    }
  }
  start_flush(context);
  return current_trace_status(context);
}

TraceAnswer current_trace_status(const TraceCommandContext& context) {
  TraceAnswer answer;
  {
    auto guard = context.store->lock();
    if (guard.poisoned()) return tl::unexpected(std::string(poisoned_lock_text));
    answer = trace_status(*guard, now_of(context));
  }
  return fill_delivery_state(std::move(answer), context.queue.get());
}

TraceAnswer delete_trace(const TraceCommandContext& context, std::string_view trace_id) {
  const std::uint64_t now = now_of(context);
  auto id = Uuid::parse(trace_id);
  // A malformed id is refused before the queue or the store is touched.
  if (!id) return tl::unexpected(std::string(kInvalidTraceId));
  if (context.queue) {
    TraceOutbox& queue = *context.queue;
    auto guard = queue.lock().lock();
    const auto path = delivery_record_path(queue.traces_dir(), *id);
    auto record = read_trace_delivery_record(queue.files(), path);
    // A missing record only means the trace has no delivery to cancel, so local deletion goes on.
    // Any other read error stops here with the saved trace still in place.
    if (!record && !record.error().is(ErrorKind::not_found)) {
      return tl::unexpected(std::string(kTraceDeleteQueueFailedPrefix) + record.error().text());
    }
    if (record) {
      // The request is stored before the local trace is deleted, so it remains if that deletion
      // fails. Zero attempts and a next attempt of now make it due at once, whatever delay earlier
      // tries had built up.
      record->state = TraceDeliveryState::delete_pending;
      record->attempt_count = 0;
      record->next_attempt_ms = now;
      if (auto written = write_trace_delivery_record(queue.files(), path, *record); !written) {
        return tl::unexpected(std::string(kTraceDeleteQueueFailedPrefix) + written.error().text());
      }
      queue.pending.store(true);
    }
  }
  auto deleted = delete_saved_trace(*context.store, trace_id, now);
  if (!deleted) return deleted;
  start_flush(context);
  return fill_delivery_state(std::move(deleted), context.queue.get());
}

// Returns true when this call ended a capture, even if saving or queueing then failed; those
// failures go to the diagnostic log. False means that sampling was off or the time is not up.
bool end_expired_trace_capture(const TraceCommandContext& context, std::uint64_t now_ms) {
  host::HostControl& control = control_of(context);
  // This atomic check comes first, so the store is not consulted while sampling is off.
  if (control.sample_trace_enabled.load(std::memory_order_acquire) == 0) return false;
  if (!trace_capture_expired(*context.store, now_ms)) return false;
  control.sample_trace_enabled.store(0, std::memory_order_release);
  Result<std::optional<SavedTrace>> written = std::optional<SavedTrace>{};
  {
    auto guard = context.store->lock();
    if (guard.poisoned()) {
      written = fail(Error::other(std::string(poisoned_lock_text)));
    } else {
      written = write_trace_file(*guard, now_ms);
    }
  }
  if (!written) {
    report(context, "trace finalization failed: " + written.error().text());
    return true;
  }
  if (!*written) return true;
  if (context.queue) {
    std::optional<HealthEventContext> run_context;
    if (context.copy_run_context) run_context = context.copy_run_context();
    if (run_context) {
      if (auto queued = enqueue_trace_delivery(*context.queue, **written, *run_context, now_ms); !queued) {
        report(context, "automatic trace enqueue failed: " + queued.error().text());
      }
    }
  }
  // Requested even when queueing failed, so deliveries queued earlier still get their turn.
  start_flush(context);
  return true;
}

}  // namespace calmhand::desktop
