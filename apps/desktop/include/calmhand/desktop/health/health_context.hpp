#pragma once
// The per-run context of health events: which run, which program and engine,
// which platform, preset and settings, when it started and under which
// consent version its telemetry is sent. Filled once at start-up and copied
// into every event, the crash marker and the trace delivery records.

#include <cstdint>
#include <string>
#include <string_view>

#include "calmhand/platform-windows/settings.hpp"
#include "calmhand/support/result.hpp"
#include "calmhand/support/uuid.hpp"

namespace calmhand::json {
class ObjectWriter;
struct Node;
}  // namespace calmhand::json

namespace calmhand::desktop {

inline constexpr std::string_view kEngineVersion = "stabilizer-core-v1";
inline constexpr std::string_view kPlatformName = "windows";
inline constexpr std::string_view kHealthConsentVersion = "coordinate-free-health-v1";

struct HealthEventContext {
  Uuid client_session_id;
  std::string app_version;
  std::string engine_version;
  std::string platform;
  std::string os_build;
  std::string effective_preset;
  std::string effective_config_hash;
  std::string started_at;
  std::string consent_version;

  friend bool operator==(const HealthEventContext&, const HealthEventContext&) = default;
};

// Unix milliseconds as RFC 3339 UTC text: 2023-11-14T22:13:20.005Z; a whole
// second has no fraction, trailing zeros of the fraction are dropped. Times
// in year 10000 or later give "1970-01-01T00:00:00Z".
std::string format_rfc3339_ms(std::uint64_t unix_ms);

// The settings values that identify a configuration.
struct HashedSettings {
  bool enabled = true;
  std::int64_t precision_key_code = 18;
  std::string preset = "steady_smoother";
  std::int64_t schema_version = 2;
};

// The values of the settings record as loaded at start-up.
HashedSettings hashed_settings_of(const host::HostConfig& config);

// The compact, key-sorted JSON text of the settings that the hash covers.
std::string hashed_settings_text(const HashedSettings& settings);
// "sha256:" and 64 lower-case hex digits of that text.
std::string effective_config_hash(const HashedSettings& settings);

// The OS build text: "10.0.22631.4460 x86_64", without UBR "10.0.22631 x86_64",
// when the version query failed "windows x86_64".
struct OsVersion {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t build = 0;
};
std::string format_os_build(const OsVersion* version, const std::uint32_t* ubr);

// The context as the start-up fills it.
HealthEventContext make_health_event_context(Uuid client_session_id, std::string app_version, std::string os_build,
                                             std::string effective_preset, std::string effective_config_hash,
                                             std::uint64_t started_at_ms);

// Writes ,"context":{...} (no comma when first) with the nine keys in order.
// Fails only when the writer is already closed.
Result<void> write_context_field(json::ObjectWriter& writer, const HealthEventContext& context);

// Reads a "context" object: the nine keys in any order, unknown keys skipped,
// a repeated key or a missing key fails.
Result<HealthEventContext> read_health_event_context(const json::Node& node);
Result<HealthEventContext> read_health_event_context(std::string_view json_text);

}  // namespace calmhand::desktop
