/*
 * Builds health events from a session's context and converts them to JSON and back.
 * build_health_event joins the context with what belongs to the single event: its kind, id, end
 * time, failure class and metrics. write_health_event and read_health_event must agree on the keys
 * and on which of them may be missing. The names of event kinds come from one table,
 * kEventKindNames, used in both directions.
 */
#include "calmhand/desktop/health/health_event.hpp"

#include "calmhand/support/json.hpp"

namespace calmhand::desktop {

// The enum's value is the position in kEventKindNames, so enumerators and table must keep the same
// order. A value beyond the table gets the first name instead of reading past the end.
std::string_view event_kind_name(EventKind kind) {
  const auto index = static_cast<std::size_t>(kind);
  return index < kEventKindNames.size() ? kEventKindNames[index] : kEventKindNames[0];
}

Result<EventKind> read_event_kind(std::string_view name) {
  for (std::size_t i = 0; i < kEventKindNames.size(); ++i) {
    // The reverse of event_kind_name: the position found becomes the enum value. The match is
    // exact, including case.
    if (kEventKindNames[i] == name) return static_cast<EventKind>(i);
  }
  // This list feeds the error and is kept apart from kEventKindNames, so a new kind has to be
  // added here as well.
  return fail(json::unknown_variant(name, {"startup", "helping", "arming_failure", "post_arm_loss", "session_end",
                                           "crash_recovery"}));
}

Retention retention_for(EventKind kind) {
  // With no default label, a compiler that warns about unhandled enumerators can point out a new
  // kind here; a value without a case ends up as normal.
  switch (kind) {
    case EventKind::arming_failure:
    case EventKind::post_arm_loss:
    case EventKind::crash_recovery:
      return Retention::critical;
    case EventKind::startup:
    case EventKind::helping:
    case EventKind::session_end:
      break;
  }
  return Retention::normal;
}

HealthEventV1 build_health_event(const HealthEventContext& context, EventKind kind, Uuid event_id,
                                 std::optional<std::uint64_t> ended_at_ms, HealthMetricsV1 metrics,
                                 std::optional<std::string> failure_class) {
  HealthEventV1 e;
  e.schema_version = 1;
  e.client_event_id = event_id;
  e.client_session_id = context.client_session_id;
  e.event_kind = kind;
  e.app_version = context.app_version;
  e.engine_version = context.engine_version;
  e.platform = context.platform;
  e.os_build = context.os_build;
  e.effective_preset = context.effective_preset;
  e.effective_config_hash = context.effective_config_hash;
  e.started_at = context.started_at;
  // Without an end time ended_at stays empty and the written event has no "endedAt" key. With one,
  // 60250 ms becomes "1970-01-01T00:01:00.25Z".
  if (ended_at_ms) e.ended_at = format_rfc3339_ms(*ended_at_ms);
  e.consent_version = context.consent_version;
  e.failure_class = std::move(failure_class);
  e.metrics = std::move(metrics);
  return e;
}

void write_health_event(std::string& out, const HealthEventV1& e) {
  json::ObjectWriter w(out);
  w.field("schemaVersion", e.schema_version)
      .field("clientEventId", e.client_event_id)
      .field("clientSessionId", e.client_session_id)
      .field("eventKind", event_kind_name(e.event_kind))
      .field("appVersion", e.app_version)
      .field("engineVersion", e.engine_version)
      .field("platform", e.platform)
      .field("osBuild", e.os_build)
      .field("effectivePreset", e.effective_preset)
      .field("effectiveConfigHash", e.effective_config_hash)
      .field("startedAt", e.started_at);
  // An absent end time or failure class leaves its key out altogether, which the reader accepts
  // because it lists both as optional.
  if (e.ended_at) w.field("endedAt", *e.ended_at);
  w.field("consentVersion", e.consent_version);
  if (e.failure_class) w.field("failureClass", *e.failure_class);
  (void)write_health_metrics(w, e.metrics);
}

std::string health_event_json(const HealthEventV1& event) {
  std::string out;
  write_health_event(out, event);
  return out;
}

Result<HealthEventV1> read_health_event(const json::Node& node) {
  HealthEventV1 e;
  auto ok = json::read_object(
      node, "struct HealthEventV1",
      {
          json::required("schemaVersion", e.schema_version),
          json::required("clientEventId", e.client_event_id),
          json::required("clientSessionId", e.client_session_id),
          json::custom("eventKind", true,
                       [&e](const json::Node& n) -> Result<void> {
                         // The type is checked before n.string is used, so a number or object is
                         // reported as a wrong type and not as an unknown kind.
                         if (n.type != json::Node::Type::string) return fail(json::invalid_type(n, "enum EventKind"));
                         auto kind = read_event_kind(n.string);
                         if (!kind) return fail(kind.error());
                         e.event_kind = *kind;
                         return {};
                       }),
          json::required("appVersion", e.app_version),
          json::required("engineVersion", e.engine_version),
          json::required("platform", e.platform),
          json::required("osBuild", e.os_build),
          json::required("effectivePreset", e.effective_preset),
          json::required("effectiveConfigHash", e.effective_config_hash),
          json::required("startedAt", e.started_at),
          json::optional("endedAt", e.ended_at),
          json::required("consentVersion", e.consent_version),
          json::optional("failureClass", e.failure_class),
          json::nested("metrics", true, e.metrics, read_health_metrics),
      });
  // The fields were read straight into e, which may be partly filled after a failure; only the
  // error leaves the function then.
  if (!ok) return fail(ok.error());
  return e;
}

Result<HealthEventV1> read_health_event(std::string_view json_text) {
  auto node = json::parse_strict(json_text);
  if (!node) return fail(node.error());
  return read_health_event(*node);
}

}  // namespace calmhand::desktop
