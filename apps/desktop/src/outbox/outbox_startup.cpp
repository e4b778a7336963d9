#include "calmhand/desktop/outbox/outbox_startup.hpp"

#include "calmhand/desktop/health/health_event.hpp"
#include "calmhand/desktop/health/health_metrics.hpp"
#include "calmhand/desktop/local_state/crash_marker.hpp"
#include "calmhand/support/atomic_write.hpp"

namespace calmhand::desktop {

HealthStartup open_health_outbox_at_startup(Files& files, const std::filesystem::path& folder,
                                            const HealthEventContext& context, std::uint64_t now_ms,
                                            const DiagSink& diag) {
  auto say = [&diag](const std::string& line) {
    if (diag) diag(line);
  };
  HealthStartup startup;
  // Leftover temporary files of interrupted writes go before anything in
  // the folder is read or written.
  auto created = files.create_folders(folder);
  if (created) created = sweep_stale_temp_files(files, folder);
  if (!created) {
    say("health outbox unavailable: " + created.error().text());
    return startup;
  }
  startup.outbox = std::make_shared<Outbox>(files, folder, std::string(kHealthRecordPrefix), OutboxLimits{}, diag);
  startup.crashed_session_id = recover_crash_and_mark_run(*startup.outbox, context, now_ms);

  const HealthEventV1 event =
      build_health_event(context, EventKind::startup, Uuid::random_v4(), std::nullopt,
                         build_health_metrics(HealthCounters{}, TimingBlock{}), std::nullopt);
  auto queued = enqueue_outbox_event(*startup.outbox, event, retention_for(EventKind::startup), now_ms);
  if (!queued) {
    say("health startup enqueue failed: " + queued.error().text());
  } else if (queued->prune_error) {
    say("health startup enqueue failed: " + queued->prune_error->text());
  }
  return startup;
}

}  // namespace calmhand::desktop
