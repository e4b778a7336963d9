#pragma once
// The host's persistent choices, settings.json in the data folder: whether
// steadying is on, the engine preset and the precision-hold key.
//
// The file is replaced atomically (a temporary file beside it, then a
// replace), so a reader never meets a half-written file. Only the host's
// own start-up read moves a broken file aside; every other reader (the
// desktop's) takes the defaults and leaves the file alone.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "calmhand/engine-host-core/engine.hpp"
#include "calmhand/support/files.hpp"
#include "calmhand/support/result.hpp"

namespace calmhand::host {

struct HostConfig {
  std::uint32_t schema_version = 2;  // stored and written back, not interpreted
  bool enabled = true;
  std::uint8_t preset = static_cast<std::uint8_t>(engine::Preset::steady_smoother);  // index 0 to 6
  std::uint32_t precision_key_code = 18;  // virtual-key code; 0 means no key; 18 is Alt

  friend bool operator==(const HostConfig&, const HostConfig&) = default;
};

// What a reader does with a file that is readable but not a valid record.
enum class BrokenSettings : std::uint8_t {
  leave_in_place,  // every reader but the host's start-up
  move_aside,      // the host's start-up: renamed to settings.json.bak
};

// The record as the file holds it: pretty-printed, two-space indent, keys
// schema_version, enabled, preset (by name), precision_key_code; no line
// feed after the closing brace.
std::string serialize_host_config(const HostConfig& config);

// The strict reading rules: all four keys, none twice, right types,
// unsigned 32-bit numbers, a known preset name, nothing after the object;
// unknown keys skipped. Errors are invalid_input.
Result<HostConfig> parse_host_config(std::string_view text);

// Reads settings.json; always yields a record. A missing, unreadable or
// non-UTF-8 file gives the defaults and is left alone; a file that fails the
// reading rules gives the defaults and, with move_aside, is renamed to the
// same path with the extension "json.bak" (replacing an older backup; a
// failed rename is ignored).
HostConfig load_host_config(Files& files, const std::filesystem::path& path,
                            BrokenSettings broken = BrokenSettings::leave_in_place);
HostConfig load_host_config(const std::filesystem::path& path,
                            BrokenSettings broken = BrokenSettings::leave_in_place);

// Creates the folder (with parents), then writes the record atomically; a
// failed write leaves the previous file and no temporary file behind.
Result<void> save_host_config(Files& files, const std::filesystem::path& path, const HostConfig& config);
Result<void> save_host_config(const std::filesystem::path& path, const HostConfig& config);

// The path a broken settings file is moved to.
std::filesystem::path broken_settings_path(const std::filesystem::path& path);

}  // namespace calmhand::host
