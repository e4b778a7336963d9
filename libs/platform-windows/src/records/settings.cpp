#include "calmhand/platform-windows/settings.hpp"

#include "calmhand/support/atomic_write.hpp"
#include "calmhand/support/json.hpp"
#include "calmhand/support/utf8.hpp"

namespace calmhand::host {

std::string serialize_host_config(const HostConfig& config) {
  std::string out = "{\n  \"schema_version\": ";
  out += std::to_string(config.schema_version);
  out += ",\n  \"enabled\": ";
  out += config.enabled ? "true" : "false";
  out += ",\n  \"preset\": \"";
  out += engine::preset_name(config.preset);
  out += "\",\n  \"precision_key_code\": ";
  out += std::to_string(config.precision_key_code);
  out += "\n}";
  return out;
}

Result<HostConfig> parse_host_config(std::string_view text) {
  HostConfig config;
  std::string preset_text;
  auto read = json::parse_object(text, "struct HostConfig",
                                 {json::required("schema_version", config.schema_version),
                                  json::required("enabled", config.enabled), json::required("preset", preset_text),
                                  json::required("precision_key_code", config.precision_key_code)});
  if (!read) return fail(read.error());
  const auto preset = engine::preset_from_name(preset_text);
  if (!preset) return fail(json::unknown_variant(preset_text, {"reference", "heavy", "conservative", "steady_smoother",
                                                               "spectral_steady", "steady_gentle", "steady_strong"}));
  config.preset = static_cast<std::uint8_t>(*preset);
  return config;
}

std::filesystem::path broken_settings_path(const std::filesystem::path& path) {
  std::filesystem::path bak = path;
  bak.replace_extension("json.bak");
  return bak;
}

HostConfig load_host_config(Files& files, const std::filesystem::path& path, BrokenSettings broken) {
  // The file is about a hundred bytes. A larger one is broken like one that
  // does not parse (reading it whole could exhaust memory on every start);
  // a pipe or folder in its place cannot be read and is left alone.
  constexpr std::uint64_t max_bytes = 65'536;
  auto bytes = files.read_within(path, max_bytes);
  if (!bytes && !(bytes.error().is(ErrorKind::unusable_file) && files.is_file(path))) return HostConfig{};
  if (bytes) {
    const std::string text = to_text(*bytes);
    if (!support::is_valid_utf8(text)) return HostConfig{};
    // A person may have saved it with an editor that puts a byte-order mark first.
    auto parsed = parse_host_config(support::without_byte_order_mark(text));
    if (parsed) return *parsed;
  }
  if (broken == BrokenSettings::move_aside) (void)files.replace(path, broken_settings_path(path));
  return HostConfig{};
}

HostConfig load_host_config(const std::filesystem::path& path, BrokenSettings broken) {
  return load_host_config(real_files(), path, broken);
}

namespace {

// A failed replace leaves its temporary file beside settings.json, and no
// start-up sweep visits the data folder; the host's writer is the only writer
// of this file, so every temporary of it found now is a leftover.
void remove_leftover_settings_temporaries(Files& files, const std::filesystem::path& path) {
  const std::string prefix = temp_path_for(path, "").filename().string();
  const auto folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  auto entries = files.list(folder);
  if (!entries) return;
  for (const auto& entry : *entries) {
    if (entry.valid_utf8 && entry.name.starts_with(prefix)) (void)remove_file_if_present(files, entry.path);
  }
}

}  // namespace

Result<void> save_host_config(Files& files, const std::filesystem::path& path, const HostConfig& config) {
  if (path.has_parent_path()) {
    if (auto made = files.create_folders(path.parent_path()); !made) return made;
  }
  auto written = write_file_atomically(files, path, serialize_host_config(config));
  if (!written) remove_leftover_settings_temporaries(files, path);
  return written;
}

Result<void> save_host_config(const std::filesystem::path& path, const HostConfig& config) {
  return save_host_config(real_files(), path, config);
}

}  // namespace calmhand::host
