/*
 * Gathers the facts that stay the same for a whole session (versions, platform, preset, settings
 * hash, start time) into one context, and converts that context to JSON and back. The settings
 * hash is made in three steps: hashed_settings_of picks the values, hashed_settings_text prints
 * them in a stable form, and effective_config_hash digests that text. build_health_event later
 * copies the context's fields into the events made from it.
 */
#include "calmhand/desktop/health/health_context.hpp"

#include <nlohmann/json.hpp>

#include "calmhand/engine-host-core/engine.hpp"
#include "calmhand/support/crypto.hpp"
#include "calmhand/support/json.hpp"

namespace calmhand::desktop {

HashedSettings hashed_settings_of(const host::HostConfig& config) {
  // An out-of-range preset counts as preset 0, since the number is used below as an index into
  // kPresetNames.
  const std::size_t preset = config.preset < engine::kPresetCount ? config.preset : 0;
  return {config.enabled, static_cast<std::int64_t>(config.precision_key_code), std::string(engine::kPresetNames[preset]),
          static_cast<std::int64_t>(config.schema_version)};
}

// The hash is taken over exactly this text, so adding, renaming or retyping a member changes the
// hash even for users whose settings did not change.
std::string hashed_settings_text(const HashedSettings& settings) {
  // A free object: its keys print in byte order whatever the file's order was.
  nlohmann::json object = nlohmann::json::object();
  object["enabled"] = settings.enabled;
  object["precision_key_code"] = settings.precision_key_code;
  object["preset"] = settings.preset;
  object["schema_version"] = settings.schema_version;
  return json::dump(object);
}

std::string effective_config_hash(const HashedSettings& settings) {
  return "sha256:" + sha256_hex(hashed_settings_text(settings));
}

std::string format_os_build(const OsVersion* version, const std::uint32_t* ubr) {
  if (version == nullptr) return "windows x86_64";
  std::string text = std::to_string(version->major) + "." + std::to_string(version->minor) + "." +
                     std::to_string(version->build);
  if (ubr != nullptr) text += "." + std::to_string(*ubr);
  return text + " x86_64";
}

HealthEventContext make_health_event_context(Uuid client_session_id, std::string app_version, std::string os_build,
                                             std::string effective_preset, std::string effective_config_hash_text,
                                             std::uint64_t started_at_ms) {
  HealthEventContext context;
  context.client_session_id = client_session_id;
  context.app_version = std::move(app_version);
  context.engine_version = std::string(kEngineVersion);
  context.platform = std::string(kPlatformName);
  context.os_build = std::move(os_build);
  context.effective_preset = std::move(effective_preset);
  context.effective_config_hash = std::move(effective_config_hash_text);
  // The start time becomes text once, so events built from this context carry the same string. For
  // example, 1500 ms gives "1970-01-01T00:00:01.5Z": trailing zeros of the fraction are dropped.
  context.started_at = format_rfc3339_ms(started_at_ms);
  context.consent_version = std::string(kHealthConsentVersion);
  return context;
}

Result<void> write_context_field(json::ObjectWriter& writer, const HealthEventContext& c) {
  auto key = writer.key("context");
  if (!key) return key;
  // The nested object is written by a second writer into the same buffer, directly after the key.
  // A refused key has already returned above, so no object is left without a name.
  json::ObjectWriter inner(writer.out());
  inner.field("clientSessionId", c.client_session_id)
      .field("appVersion", c.app_version)
      .field("engineVersion", c.engine_version)
      .field("platform", c.platform)
      .field("osBuild", c.os_build)
      .field("effectivePreset", c.effective_preset)
      .field("effectiveConfigHash", c.effective_config_hash)
      .field("startedAt", c.started_at)
      .field("consentVersion", c.consent_version);
  return {};
}

// All nine keys are required, matching write_context_field, which writes all of them.
Result<HealthEventContext> read_health_event_context(const json::Node& node) {
  HealthEventContext c;
  auto ok = json::read_object(node, "struct HealthEventContext",
                              {
                                  json::required("clientSessionId", c.client_session_id),
                                  json::required("appVersion", c.app_version),
                                  json::required("engineVersion", c.engine_version),
                                  json::required("platform", c.platform),
                                  json::required("osBuild", c.os_build),
                                  json::required("effectivePreset", c.effective_preset),
                                  json::required("effectiveConfigHash", c.effective_config_hash),
                                  json::required("startedAt", c.started_at),
                                  json::required("consentVersion", c.consent_version),
                              });
  if (!ok) return fail(ok.error());
  return c;
}

// Bad JSON and a wrong shape both come back as the error of the result, the first before any field
// is read.
Result<HealthEventContext> read_health_event_context(std::string_view json_text) {
  auto node = json::parse_strict(json_text);
  if (!node) return fail(node.error());
  return read_health_event_context(*node);
}

}  // namespace calmhand::desktop
