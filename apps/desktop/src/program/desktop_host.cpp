#include "calmhand/desktop/program/desktop_host.hpp"

#include "calmhand/desktop/feedback/feedback_outbox.hpp"
#include "calmhand/desktop/local_state/app_data.hpp"
#include "calmhand/desktop/outbox/delivery.hpp"
#include "calmhand/desktop/traces/trace_flush.hpp"
#include "calmhand/platform-windows/settings.hpp"

namespace calmhand::desktop {

DeliveryPasses default_delivery_passes(HttpsClient* https, const Clock* clock, DiagSink diag) {
  DeliveryPasses passes;
  passes.health = [https, clock, diag](const FlushJob<Outbox>& job) {
    HealthFlushJob health;
    health.outbox = job.queue;
    health.endpoint = job.endpoint;
    // The health pass clears the flag it is given as its last step; the
    // starter owns the real one and clears it after the pass, so a pass
    // never clears the flag of a pass started after it.
    health.running = std::make_shared<std::atomic<bool>>(true);
    health.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(job.timeout);
    health.http = https;
    health.clock = clock;
    health.diag = diag;
    flush_health_outbox(health);
  };
  // The other passes follow the same rule: the starter's flag is not theirs.
  passes.trace = [https, clock, diag](const FlushJob<TraceOutbox>& job) {
    TraceFlushJob trace;
    trace.queue = job.queue;
    trace.endpoint = job.endpoint;
    trace.running = std::make_shared<std::atomic<bool>>(true);
    trace.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(job.timeout);
    trace.http = https;
    trace.clock = clock;
    trace.diag = diag;
    flush_trace_outbox_thread(trace);
  };
  passes.trace_pending = [](const TraceOutbox& queue) { return &queue.pending; };
  passes.feedback = [https, clock, diag](const FlushJob<Outbox>& job) {
    FeedbackFlushJob feedback;
    feedback.outbox = job.queue;
    feedback.endpoint = job.endpoint;
    feedback.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(job.timeout);
    feedback.http = https;
    feedback.clock = clock;
    feedback.diag = diag;
    flush_feedback_outbox(feedback);
  };
  return passes;
}

SessionContext session_context_of(const DesktopHost& host) {
  SessionContext context;
  context.app_version = host.app_version;
  context.os_build = host.os_build;
  context.platform_kind = host.platform_kind;
  context.sessions_dir = host.sessions_dir;
  context.slot = host.active_session;
  context.telemetry_endpoint = host.telemetry_endpoint;
  if (host.runtime) {
    context.sequence = host.runtime->session_sequence;
    context.files = host.runtime->files;
    context.clock = host.runtime->clock;
    context.https = host.runtime->https;
  }
  return context;
}

nlohmann::json settings_snapshot(const DesktopHost& host) {
  if (!host.runtime || host.runtime->host_data_dir.empty()) {
    return settings_snapshot(*host.live_preset, *host.live_enabled, host.app_version, host.os_build);
  }
  const host::HostConfig config = host::load_host_config(*host.runtime->files, host.runtime->host_data_dir / "settings.json",
                                                         host::BrokenSettings::leave_in_place);
  return settings_snapshot(stored_settings_values(config), *host.live_preset, *host.live_enabled, host.app_version,
                           host.os_build);
}

ExitContext exit_context_of(const DesktopHost& host, SessionContext& sessions, std::function<void()> stop_trace_capture) {
  ExitContext context;
  context.sessions = &sessions;
  context.health_outbox = host.health_queue;
  context.telemetry_endpoint = host.telemetry_endpoint;
  context.exit_flag = host.exit_finalized;
  context.health = host.health_state;
  context.stop_trace_capture = std::move(stop_trace_capture);
  if (host.runtime) {
    context.clock = host.runtime->clock;
    context.https = host.runtime->https;
    context.diag = host.runtime->diag;
    context.host_control = host.runtime->control;
    context.host_writer = host.runtime->host_writer;
  }
  return context;
}

namespace {

const ThreadSpawner& spawner_of(const DesktopHost& host) {
  static const ThreadSpawner* const fallback = new ThreadSpawner(detached_thread_spawner());
  return host.runtime && host.runtime->spawn ? host.runtime->spawn : *fallback;
}

template <typename Queue>
bool start_typed(const DesktopHost& host, FlushJob<Queue> job, const std::atomic<bool>* pending,
                 const std::function<void(const FlushJob<Queue>&)>& pass) {
  if (pending == nullptr || !pass) return false;
  auto running = job.running;
  return start_flush_pass(*pending, running, [job = std::move(job), pass]() { pass(job); }, spawner_of(host));
}

}  // namespace

bool spawn_health_flush(const DesktopHost& host) {
  if (!host.health_queue || !host.telemetry_endpoint || !host.runtime) return false;
  FlushJob<Outbox> job{host.health_queue, host.telemetry_endpoint, kHealthFlushTimeout, host.health_flush_running};
  return start_typed(host, std::move(job), &host.health_queue->pending, host.runtime->passes.health);
}

bool spawn_trace_flush(const DesktopHost& host) {
  if (!host.trace_queue || !host.telemetry_endpoint || !host.runtime) return false;
  const auto& pending_of = host.runtime->passes.trace_pending;
  const std::atomic<bool>* pending = pending_of ? pending_of(*host.trace_queue) : nullptr;
  FlushJob<TraceOutbox> job{host.trace_queue, host.telemetry_endpoint, kTraceFlushTimeout, host.trace_flush_running};
  return start_typed(host, std::move(job), pending, host.runtime->passes.trace);
}

bool spawn_feedback_flush(const DesktopHost& host) {
  if (!host.feedback_queue || !host.feedback_endpoint || !host.runtime) return false;
  FlushJob<Outbox> job{host.feedback_queue, host.feedback_endpoint, kFeedbackFlushTimeout,
                       host.feedback_flush_running};
  return start_typed(host, std::move(job), &host.feedback_queue->pending, host.runtime->passes.feedback);
}

}  // namespace calmhand::desktop
