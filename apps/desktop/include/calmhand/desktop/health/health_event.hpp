#pragma once
// The coordinate-free health report: one event per notable moment of a run,
// with the run's context flattened among its own keys and a metrics snapshot.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "calmhand/desktop/health/health_context.hpp"
#include "calmhand/desktop/health/health_metrics.hpp"
#include "calmhand/desktop/outbox/retention.hpp"
#include "calmhand/support/result.hpp"
#include "calmhand/support/uuid.hpp"

namespace calmhand::json {
struct Node;
}

namespace calmhand::desktop {

enum class EventKind : std::uint8_t {
  startup = 0,
  helping = 1,
  arming_failure = 2,
  post_arm_loss = 3,
  session_end = 4,
  crash_recovery = 5,
};

inline constexpr std::array<std::string_view, 6> kEventKindNames = {
    "startup", "helping", "arming_failure", "post_arm_loss", "session_end", "crash_recovery"};

std::string_view event_kind_name(EventKind kind);
// Exact, case-sensitive; anything else is an unknown-variant error.
Result<EventKind> read_event_kind(std::string_view name);

// Every enqueue site takes the retention from the kind alone.
Retention retention_for(EventKind kind);

inline constexpr std::string_view kFailureUncleanShutdown = "unclean_shutdown";
inline constexpr std::string_view kFailureNotArmedAfter60s = "not_armed_after_60s";
inline constexpr std::string_view kFailureArmLost = "arm_lost";

struct HealthEventV1 {
  std::uint8_t schema_version = 1;
  Uuid client_event_id;
  Uuid client_session_id;
  EventKind event_kind = EventKind::startup;
  std::string app_version;
  std::string engine_version;
  std::string platform;
  std::string os_build;
  std::string effective_preset;
  std::string effective_config_hash;
  std::string started_at;
  std::optional<std::string> ended_at;
  std::string consent_version;
  std::optional<std::string> failure_class;
  HealthMetricsV1 metrics;

  friend bool operator==(const HealthEventV1&, const HealthEventV1&) = default;
};

HealthEventV1 build_health_event(const HealthEventContext& context, EventKind kind, Uuid event_id,
                                 std::optional<std::uint64_t> ended_at_ms, HealthMetricsV1 metrics,
                                 std::optional<std::string> failure_class);

// Compact JSON appended to `out`: absent "endedAt" and "failureClass" are left out.
void write_health_event(std::string& out, const HealthEventV1& event);
std::string health_event_json(const HealthEventV1& event);

Result<HealthEventV1> read_health_event(const json::Node& node);
Result<HealthEventV1> read_health_event(std::string_view json_text);

}  // namespace calmhand::desktop
