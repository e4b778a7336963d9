/*
 * Chooses the URLs that telemetry and feedback are sent to: the built-in service host with a fixed
 * path, or an override found in the environment. Both resolvers go through resolve_endpoint, which
 * reports no error and answers an unusable override with the default.
 */
#include "calmhand/desktop/health/endpoints.hpp"

#include "calmhand/support/service_host.hpp"
#include "calmhand/support/unicode_trim.hpp"
#include "calmhand/support/utf8.hpp"

namespace calmhand::desktop {

std::string service_url(std::string_view path) {
  return "https://" + std::string(support::kServiceHost) + std::string(path);
}

std::string default_telemetry_endpoint() { return service_url(kTelemetryPath); }
std::string default_feedback_endpoint() { return service_url(kFeedbackPath); }

std::string resolve_endpoint(const std::optional<std::string>& override_value, std::string_view fallback) {
  if (!override_value || override_value->empty() || !support::is_valid_utf8(*override_value)) {
    return std::string(fallback);
  }
  const std::string_view trimmed = support::trim_unicode_white_space(*override_value);
  constexpr std::string_view scheme = "https://";
  // The scheme is matched in lower case only and something other than a slash must follow it: the
  // bare 8-character scheme fails the size test, which also keeps the index in range.
  if (trimmed.size() <= scheme.size() || !trimmed.starts_with(scheme) || trimmed[scheme.size()] == '/') {
    return std::string(fallback);
  }
  return std::string(trimmed);
}

std::string resolve_telemetry_endpoint(const host::EnvLookup& env) {
  return resolve_endpoint(env(kTelemetryUrlVariable.data()), default_telemetry_endpoint());
}

std::string resolve_feedback_endpoint(const host::EnvLookup& env) {
  return resolve_endpoint(env(kFeedbackUrlVariable.data()), default_feedback_endpoint());
}

}  // namespace calmhand::desktop
