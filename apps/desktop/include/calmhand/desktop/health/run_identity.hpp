#pragma once
// Who this run is: a fresh random session id, the build, the OS build, the
// settings it started with and when. Computed once at start-up; the same
// context goes into every health event, trace delivery record and the
// crash marker, and a copy seeds the run's live health record.

#include <cstdint>
#include <string>
#include <string_view>

#include "calmhand/desktop/health/health_context.hpp"
#include "calmhand/desktop/sessions/exit_finalisation.hpp"
#include "calmhand/platform-windows/settings.hpp"
#include "calmhand/support/uuid.hpp"

namespace calmhand::desktop {

inline constexpr std::string_view kAppVersion = "0.4.4";

// The context of a run that started at `started_at_ms` with `config`.
HealthEventContext make_run_context(const Uuid& client_session_id, std::string os_build,
                                    const host::HostConfig& config, std::uint64_t started_at_ms);

// The run's live health record at start-up: a copy of the context, start
// and accounting time at `started_at_ms`, zero counters, standard empty
// histograms, no previous preset; steadying counts as enabled until the
// first host status says otherwise.
LiveHealthState initial_health_state(const HealthEventContext& context, std::uint64_t started_at_ms);

}  // namespace calmhand::desktop
