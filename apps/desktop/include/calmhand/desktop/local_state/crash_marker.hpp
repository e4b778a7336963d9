#pragma once
// The crash marker: every run writes "active-session.json" into the
// telemetry outbox folder at start-up and removes it at its orderly exit.
// A marker found at the next start means the run that wrote it ended
// without its exit: it becomes one critical crash-recovery health event.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "calmhand/desktop/health/health_context.hpp"
#include "calmhand/desktop/outbox/outbox.hpp"
#include "calmhand/support/files.hpp"
#include "calmhand/support/result.hpp"
#include "calmhand/support/uuid.hpp"

namespace calmhand::desktop {

inline constexpr std::string_view kCrashMarkerFileName = "active-session.json";
// A marker is under a kilobyte; a larger file is damaged.
inline constexpr std::uint64_t kCrashMarkerMaxBytes = 65'536;

struct ActiveSessionMarker {
  HealthEventContext context;
  Uuid recovery_event_id;  // the clientEventId of this run's recovery event
  std::uint64_t started_at_ms = 0;

  friend bool operator==(const ActiveSessionMarker&, const ActiveSessionMarker&) = default;
};

std::filesystem::path crash_marker_path(const Outbox& outbox);

// Compact {"context":…,"recovery_event_id":…,"started_at_ms":…}.
std::string crash_marker_json(const ActiveSessionMarker& marker);

// A missing file is a not-found error; a read failure is the file system's
// own error; a file that does not parse is an error of kind other with the
// reader's text.
Result<ActiveSessionMarker> read_crash_marker(Files& files, const std::filesystem::path& path);
// The strict reader of a marker's text (invalid_input on any problem).
Result<ActiveSessionMarker> parse_crash_marker(std::string_view text);

// The crash-recovery event of a marker, built at `now_ms`.
HealthEventV1 crash_recovery_event(const ActiveSessionMarker& marker, std::uint64_t now_ms);

// Start-up, right after the telemetry outbox was opened: turns a leftover
// marker into a queued crash-recovery event (and removes it), then writes
// this run's marker. Failures become diagnostic lines through the outbox's
// sink. Returns the crashed run's clientSessionId only when its event was
// queued and its marker removed.
std::optional<Uuid> recover_crash_and_mark_run(Outbox& outbox, const HealthEventContext& this_run,
                                               std::uint64_t now_ms);

// Exit: deletes the marker when it is this run's; another run's marker stays.
// Errors other than a missing marker are returned for the caller to log.
Result<void> clear_own_crash_marker(Outbox& outbox, const Uuid& this_run_session_id);

}  // namespace calmhand::desktop
