#include "calmhand/desktop/local_state/app_diag.hpp"

#include <nlohmann/json.hpp>

#include "calmhand/platform-windows/data_dir.hpp"
#include "calmhand/platform-windows/diag.hpp"
#include "calmhand/support/json.hpp"

namespace calmhand::desktop {

std::string app_diag_line(std::string_view message, std::uint64_t unix_ms) {
  nlohmann::json line = nlohmann::json::object();
  line["event"] = std::string(message);
  line["t"] = unix_ms;
  std::string text = json::dump(line);
  text += '\n';
  return text;
}

void append_app_diag_to(Files& files, const std::filesystem::path& diag_file, const Clock& clock,
                        std::string_view message) noexcept {
  try {
    // The folder belongs to the host; without it the line is simply lost.
    // The host rewrites this file to trim it; its serialised append keeps
    // the two writers from losing each other's lines.
    const std::string line = app_diag_line(message, clock.unix_ms());
    (void)host::append_to_diag_file(files, diag_file, line);
  } catch (...) {
    // A diagnostic line must never take its caller down.
  }
}

std::filesystem::path app_diag_data_dir() { return host::data_dir(); }

void append_app_diag(std::string_view message) noexcept {
  try {
    append_app_diag_to(real_files(), app_diag_data_dir() / "diag.jsonl", real_clock(), message);
  } catch (...) {
  }
}

DiagSink app_diag_sink() {
  return [](std::string_view message) { append_app_diag(message); };
}

}  // namespace calmhand::desktop
