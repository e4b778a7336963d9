#pragma once
// The app data folder (consent, sessions, outboxes, traces) and the settings
// snapshot stored in each session's start record.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "calmhand/platform-windows/settings.hpp"
#include "calmhand/support/guarded.hpp"
#include "calmhand/support/result.hpp"

namespace calmhand::desktop {

inline constexpr std::string_view kAppDataFallbackName = "calmhand";
inline constexpr std::string_view kSessionsFolder = "sessions";
inline constexpr std::string_view kFeedbackOutboxFolder = "feedback-outbox";
inline constexpr std::string_view kTracesFolder = "traces";
inline constexpr std::uint32_t kConsentCopyVersion = 3;

// The shell's per-application data folder when `resolve` finds it, else
// "calmhand" in the system's temporary folder. Creates nothing, never fails.
std::filesystem::path app_data_dir_or_temp(const std::function<Result<std::filesystem::path>()>& resolve);

// The values of settings.json that the snapshot takes from the file.
struct StoredSettingsValues {
  std::uint32_t schema_version = 2;
  std::uint32_t precision_key_code = 18;
};

StoredSettingsValues stored_settings_values(const host::HostConfig& config);

// The seven-key free object (keys print in byte order). `enabled` and
// `preset` are the live values, not the file's; a poisoned preset cell
// gives "steady_smoother".
nlohmann::json settings_snapshot(const StoredSettingsValues& stored, Guarded<std::uint8_t>& live_preset,
                                 const std::atomic<std::uint8_t>& live_enabled, std::string_view app_version,
                                 std::string_view os_build);

// The same with settings.json read from the host's data folder (missing or
// bad files give the defaults and stay as they are).
nlohmann::json settings_snapshot(Guarded<std::uint8_t>& live_preset, const std::atomic<std::uint8_t>& live_enabled,
                                 std::string_view app_version, std::string_view os_build);

}  // namespace calmhand::desktop
