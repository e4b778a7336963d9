#include "calmhand/desktop/local_state/crash_marker.hpp"

#include "calmhand/desktop/health/health_event.hpp"
#include "calmhand/desktop/health/health_metrics.hpp"
#include "calmhand/support/atomic_write.hpp"
#include "calmhand/support/json.hpp"

namespace calmhand::desktop {

std::filesystem::path crash_marker_path(const Outbox& outbox) { return outbox.dir() / kCrashMarkerFileName; }

std::string crash_marker_json(const ActiveSessionMarker& marker) {
  std::string out;
  json::ObjectWriter w(out);
  (void)write_context_field(w, marker.context);
  w.field("recovery_event_id", marker.recovery_event_id).field("started_at_ms", marker.started_at_ms);
  w.close();
  return out;
}

Result<ActiveSessionMarker> parse_crash_marker(std::string_view text) {
  ActiveSessionMarker marker;
  auto ok = json::parse_object(text, "struct ActiveSessionMarker",
                               {
                                   json::nested("context", true, marker.context, read_health_event_context),
                                   json::required("recovery_event_id", marker.recovery_event_id),
                                   json::required("started_at_ms", marker.started_at_ms),
                               });
  if (!ok) return fail(ok.error());
  return marker;
}

Result<ActiveSessionMarker> read_crash_marker(Files& files, const std::filesystem::path& path) {
  auto bytes = read_file_within(files, path, kCrashMarkerMaxBytes);
  if (!bytes) {
    // Too large or not a regular file: damaged, like a marker that does not parse.
    if (is_oversized_or_special(bytes.error())) return fail(Error::other(bytes.error().text()));
    return fail(bytes.error());
  }
  auto marker = parse_crash_marker(to_text(*bytes));
  // A damaged marker is a parse failure, never confused with a missing one.
  if (!marker) return fail(Error::other(marker.error().text()));
  return marker;
}

HealthEventV1 crash_recovery_event(const ActiveSessionMarker& marker, std::uint64_t now_ms) {
  HealthMetricsV1 metrics = build_health_metrics(HealthCounters{}, TimingBlock{});
  metrics.crash = true;
  return build_health_event(marker.context, EventKind::crash_recovery, marker.recovery_event_id, now_ms,
                            std::move(metrics), std::string(kFailureUncleanShutdown));
}

std::optional<Uuid> recover_crash_and_mark_run(Outbox& outbox, const HealthEventContext& this_run,
                                               std::uint64_t now_ms) {
  const auto path = crash_marker_path(outbox);
  std::optional<Uuid> crashed_session;

  auto marker = read_crash_marker(outbox.files(), path);
  if (!marker) {
    if (!marker.error().is(ErrorKind::not_found)) {
      outbox.report("health crash recovery failed: " + marker.error().text());
    }
  } else {
    const HealthEventV1 event = crash_recovery_event(*marker, now_ms);
    auto queued = enqueue_outbox_event(outbox, event, retention_for(EventKind::crash_recovery), now_ms);
    if (!queued) {
      outbox.report("health crash recovery failed: " + queued.error().text());
    } else {
      // The record is on disk even when the prune after it failed; that
      // failure is worth a line but does not undo the recovery.
      if (queued->prune_error) outbox.report("health crash recovery failed: " + queued->prune_error->text());
      auto removed = remove_file_if_present(outbox.files(), path);
      if (!removed) {
        outbox.report("health crash recovery failed: " + removed.error().text());
      } else {
        crashed_session = marker->context.client_session_id;
      }
    }
  }

  const ActiveSessionMarker mine{this_run, Uuid::random_v4(), now_ms};
  auto written = write_file_atomically(outbox.files(), path, std::string_view(crash_marker_json(mine)));
  if (!written) outbox.report("health crash marker failed: " + written.error().text());
  return crashed_session;
}

Result<void> clear_own_crash_marker(Outbox& outbox, const Uuid& this_run_session_id) {
  const auto path = crash_marker_path(outbox);
  auto marker = read_crash_marker(outbox.files(), path);
  if (!marker) {
    if (marker.error().is(ErrorKind::not_found)) return {};
    return fail(marker.error());
  }
  if (marker->context.client_session_id != this_run_session_id) return {};
  return remove_file_if_present(outbox.files(), path);
}

}  // namespace calmhand::desktop
