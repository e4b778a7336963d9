#pragma once
// The health part of the start-up: the telemetry outbox folder is created
// and swept, the outbox opened, a leftover crash marker recovered, this
// run's marker written and the "startup" event queued. Without the folder
// the run goes on without a health outbox (no marker, no events, no flush).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "calmhand/desktop/health/health_context.hpp"
#include "calmhand/desktop/local_state/app_diag.hpp"
#include "calmhand/desktop/outbox/outbox.hpp"
#include "calmhand/support/files.hpp"
#include "calmhand/support/uuid.hpp"

namespace calmhand::desktop {

struct HealthStartup {
  std::shared_ptr<Outbox> outbox;  // absent when the folder could not be made or swept
  // The crashed run's clientSessionId when its recovery event was queued
  // and its marker removed.
  std::optional<Uuid> crashed_session_id;
};

// `folder` is "telemetry-outbox" beside the sessions folder. Every failure
// becomes one line through `diag`.
HealthStartup open_health_outbox_at_startup(Files& files, const std::filesystem::path& folder,
                                            const HealthEventContext& context, std::uint64_t now_ms,
                                            const DiagSink& diag);

}  // namespace calmhand::desktop
