#pragma once
// The two endpoints of the maker's web service the desktop side posts to.
// Each has a default on the build's service host and may be overridden for
// one run by an environment variable, read once at start-up.

#include <optional>
#include <string>
#include <string_view>

#include "calmhand/platform-windows/data_dir.hpp"

namespace calmhand::desktop {

inline constexpr std::string_view kTelemetryUrlVariable = "CALMHAND_TELEMETRY_URL";
inline constexpr std::string_view kFeedbackUrlVariable = "CALMHAND_FEEDBACK_URL";
inline constexpr std::string_view kTelemetryPath = "/api/telemetry/session";
inline constexpr std::string_view kFeedbackPath = "/api/feedback";

// "https://" + the build's service host + path.
std::string service_url(std::string_view path);
std::string default_telemetry_endpoint();
std::string default_feedback_endpoint();

// The override when it is set, valid UTF-8 and, trimmed of Unicode white
// space, longer than 8 bytes, starting with "https://" and with a ninth byte
// other than "/"; the fallback otherwise. The override is not parsed further.
std::string resolve_endpoint(const std::optional<std::string>& override_value, std::string_view fallback);

std::string resolve_telemetry_endpoint(const host::EnvLookup& env);
std::string resolve_feedback_endpoint(const host::EnvLookup& env);

}  // namespace calmhand::desktop
