#include "calmhand/desktop/local_state/app_data.hpp"

#include <string>
#include <system_error>

#include "calmhand/engine-host-core/engine.hpp"
#include "calmhand/platform-windows/data_dir.hpp"

namespace calmhand::desktop {

std::filesystem::path app_data_dir_or_temp(const std::function<Result<std::filesystem::path>()>& resolve) {
  if (resolve) {
    try {
      auto dir = resolve();
      if (dir && !dir->empty()) return *dir;
    } catch (...) {
      // Falls through to the temporary folder, silently.
    }
  }
  std::error_code ec;
  auto temp = std::filesystem::temp_directory_path(ec);
  if (ec || temp.empty()) temp = std::filesystem::path(".");
  return temp / std::string(kAppDataFallbackName);
}

nlohmann::json settings_snapshot(const StoredSettingsValues& stored, Guarded<std::uint8_t>& live_preset,
                                 const std::atomic<std::uint8_t>& live_enabled, std::string_view app_version,
                                 std::string_view os_build) {
  constexpr std::uint8_t kSteadySmoother = static_cast<std::uint8_t>(engine::Preset::steady_smoother);
  std::uint8_t preset = kSteadySmoother;
  {
    auto guard = live_preset.lock();
    if (!guard.poisoned()) preset = *guard;
  }
  const std::string_view preset_text = engine::kPresetNames[preset < engine::kPresetCount ? preset : 0];

  nlohmann::json snapshot = nlohmann::json::object();
  snapshot["app_version"] = std::string(app_version);
  snapshot["consent_copy_version"] = kConsentCopyVersion;
  snapshot["enabled"] = live_enabled.load() != 0;
  snapshot["os_build"] = std::string(os_build);
  snapshot["precision_key_code"] = stored.precision_key_code;
  snapshot["preset"] = std::string(preset_text);
  snapshot["schema_version"] = stored.schema_version;
  return snapshot;
}

StoredSettingsValues stored_settings_values(const host::HostConfig& config) {
  return {config.schema_version, config.precision_key_code};
}

nlohmann::json settings_snapshot(Guarded<std::uint8_t>& live_preset, const std::atomic<std::uint8_t>& live_enabled,
                                 std::string_view app_version, std::string_view os_build) {
  // Left in place even when broken: the host thread owns settings.json (its
  // only writer) and moves a broken file aside at its own start-up read. The
  // desktop's start-up snapshot may run before or beside that read, and a
  // second mover would race with it and with the host's saves; a broken file
  // only gives the defaults here, as it does to the host.
  const host::HostConfig config =
      host::load_host_config(host::data_dir() / "settings.json", host::BrokenSettings::leave_in_place);
  return settings_snapshot(stored_settings_values(config), live_preset, live_enabled, app_version, os_build);
}

}  // namespace calmhand::desktop
