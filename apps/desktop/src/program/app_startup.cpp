#include "calmhand/desktop/program/app_startup.hpp"

#include "calmhand/desktop/health/endpoints.hpp"
#include "calmhand/desktop/health/run_identity.hpp"
#include "calmhand/desktop/local_state/app_data.hpp"
#include "calmhand/desktop/outbox/outbox_startup.hpp"
#include "calmhand/desktop/program/windows_services.hpp"
#include "calmhand/platform-windows/settings.hpp"
#include "calmhand/support/atomic_write.hpp"

namespace calmhand::desktop {

namespace {

class DroppingObserver final : public host::HostObserver {
 public:
  void on_status(const host::HostSnapshot&) override {}
  void on_trace_sample(const host::TraceSample&) override {}
  host::QueueStats queue_stats() override { return {}; }
  void on_host_event(host::HostEvent) override {}
};

class InertPumpLink final : public PumpLink {
 public:
  std::unique_ptr<host::HostObserver> make_observer() override { return std::make_unique<DroppingObserver>(); }
  std::function<void()> pump_body(PumpHandles) override {
    return [] {};
  }
  void release_local_sender() override {}
};

inline constexpr std::string_view kFeedbackRecordPrefix = "feedback-";

// Creates the folder and sweeps leftovers of interrupted writes; the outbox
// exists only when both worked.
std::shared_ptr<Outbox> open_outbox_folder(Files& files, const std::filesystem::path& folder, std::string prefix,
                                           const DiagSink& diag, std::string_view failure_line) {
  auto prepared = files.create_folders(folder);
  if (prepared) prepared = sweep_stale_temp_files(files, folder);
  if (!prepared) {
    diag(std::string(failure_line) + prepared.error().text());
    return nullptr;
  }
  return std::make_shared<Outbox>(files, folder, std::move(prefix), OutboxLimits{}, diag);
}

}  // namespace

PumpLinkFactory inert_pump_link() {
  return [] { return std::make_unique<InertPumpLink>(); };
}

TraceStartupStep traces_not_wired() {
  return [](const std::filesystem::path&, const DiagSink&) { return TraceStartup{}; };
}

void prepare_run_settings(StartupDeps& deps) {
  if (deps.host_data_dir.empty()) deps.host_data_dir = host::data_dir(deps.env);
  if (deps.prepare_settings) deps.prepare_settings(deps.host_data_dir);
}

Result<DesktopHost> build_app_state(std::shared_ptr<AppPort> app, std::filesystem::path sessions_dir,
                                    StartupDeps deps) {
  DesktopRuntime& rt = deps.runtime;
  if (!rt.diag) rt.diag = app_diag_sink();
  {
    const DeliveryPasses defaults = default_delivery_passes(rt.https, rt.clock, rt.diag);
    if (!rt.passes.health) rt.passes.health = defaults.health;
    if (!rt.passes.trace) rt.passes.trace = defaults.trace;
    if (!rt.passes.feedback) rt.passes.feedback = defaults.feedback;
    if (!rt.passes.trace_pending) rt.passes.trace_pending = defaults.trace_pending;
  }
  if (!rt.spawn) rt.spawn = detached_thread_spawner();
  if (rt.control == nullptr) rt.control = &host::process_host_control();
  if (deps.host_data_dir.empty()) deps.host_data_dir = host::data_dir(deps.env);
  rt.host_data_dir = deps.host_data_dir;
  const DiagSink diag = rt.diag;
  Files& files = *rt.files;

  // 1. The pump channel and its statistics.
  std::unique_ptr<PumpLink> pump = (deps.pump ? deps.pump : inert_pump_link())();
  // 2. The empty session cell.
  auto active_session = std::make_shared<SessionSlot>();
  // 3. Telemetry endpoint.
  auto telemetry_endpoint = std::make_shared<const std::string>(resolve_telemetry_endpoint(deps.env));
  // 4. to 6. The run's texts.
  std::string platform_kind(kPlatformName);
  std::string os_build = rt.services != nullptr ? os_build_text(*rt.services) : format_os_build(nullptr, nullptr);
  std::string app_version(kAppVersion);
  // 7. Start time.
  const std::uint64_t started_at_ms = rt.clock->unix_ms();
  // 8. Settings (defaults when missing or unreadable).
  const host::HostConfig config = host::load_host_config(files, deps.host_data_dir / "settings.json");
  // 9. and 10. Identity, context and the live health record.
  const HealthEventContext context = make_run_context(Uuid::random_v4(), os_build, config, started_at_ms);
  auto health_state = std::make_shared<Guarded<LiveHealthState>>(initial_health_state(context, started_at_ms));

  // 11. Health outbox, crash recovery, this run's marker, the startup event.
  const std::filesystem::path parent = sessions_dir.parent_path();
  const bool has_parent = !parent.empty();
  std::shared_ptr<Outbox> health_queue;
  std::optional<Uuid> crashed_session_id;
  if (has_parent) {
    HealthStartup health = open_health_outbox_at_startup(files, parent / kHealthOutboxFolder, context,
                                                         started_at_ms, diag);
    health_queue = std::move(health.outbox);
    crashed_session_id = health.crashed_session_id;
  }
  // 12.
  auto health_flush_running = std::make_shared<std::atomic<bool>>(false);
  auto exit_finalized = std::make_shared<std::atomic<bool>>(false);
  // 13. Feedback outbox.
  std::shared_ptr<Outbox> feedback_queue;
  if (has_parent) {
    feedback_queue = open_outbox_folder(files, parent / kFeedbackOutboxFolder, std::string(kFeedbackRecordPrefix),
                                        diag, "feedback outbox unavailable: ");
  }
  // 14. and 15.
  auto feedback_endpoint = std::make_shared<const std::string>(resolve_feedback_endpoint(deps.env));
  auto feedback_flush_running = std::make_shared<std::atomic<bool>>(false);
  // 16. Trace storage: beside the outboxes, or inside the sessions folder
  // when it has no parent.
  const std::filesystem::path traces_dir = (has_parent ? parent : sessions_dir) / kTracesFolder;
  TraceStartup traces = (deps.traces ? deps.traces : traces_not_wired())(traces_dir, diag);
  // 17.
  auto trace_flush_running = std::make_shared<std::atomic<bool>>(false);
  auto live_enabled = std::make_shared<std::atomic<std::uint8_t>>(0);
  auto live_preset = std::make_shared<Guarded<std::uint8_t>>(config.preset);
  auto quit_hotkey_text = std::make_shared<Guarded<std::optional<std::string>>>();

  // 18. The observer; a slot already taken keeps its first observer.
  (void)rt.control->offer_observer(pump->make_observer());

  // 19. The host thread.
  if (!deps.start_host_thread) return fail(ErrorKind::other, "spawn win32 host thread: no host thread body");
  if (auto started = deps.start_host_thread(); !started) {
    return fail(ErrorKind::other, "spawn win32 host thread: " + started.error().text());
  }

  // 20. The state.
  DesktopHost host{std::move(app_version),
                   std::move(os_build),
                   platform_kind,
                   std::move(active_session),
                   std::move(sessions_dir),
                   std::move(telemetry_endpoint),
                   std::move(health_state),
                   std::move(health_queue),
                   std::move(health_flush_running),
                   std::move(exit_finalized),
                   std::move(feedback_queue),
                   std::move(feedback_endpoint),
                   std::move(feedback_flush_running),
                   std::move(traces.store),
                   std::move(traces.queue),
                   std::move(trace_flush_running),
                   std::move(live_enabled),
                   std::move(live_preset),
                   std::move(quit_hotkey_text),
                   false,
                   crashed_session_id,
                   std::make_shared<const DesktopRuntime>(std::move(deps.runtime))};

  // 21. The status pump thread.
  PumpHandles handles{std::move(app),
                      platform_kind,
                      false,
                      host.active_session,
                      host.live_enabled,
                      host.live_preset,
                      host.quit_hotkey_text,
                      host.health_state,
                      host.health_flush_running,
                      host.feedback_endpoint,
                      host.feedback_flush_running,
                      host.trace_store,
                      host.trace_flush_running,
                      host.telemetry_endpoint,
                      host.health_queue,
                      host.feedback_queue,
                      host.trace_queue,
                      host.runtime};
  if (!host.runtime->spawn(pump->pump_body(std::move(handles)))) {
    return fail(ErrorKind::other, "spawn status pump thread: the system could not start a thread");
  }

  // 22. One pass of each queue, in this order.
  spawn_health_flush(host);
  spawn_trace_flush(host);
  spawn_feedback_flush(host);

  // 23. Only the observer's sender remains.
  pump->release_local_sender();
  return host;
}

}  // namespace calmhand::desktop
