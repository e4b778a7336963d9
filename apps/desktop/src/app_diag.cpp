/*
 * Appends diagnostic messages to diag.jsonl, one JSON object per line. The sink hands its message
 * to append_app_diag, which picks the folder and passes the real files and clock to
 * append_app_diag_to for stamping and writing. Failures are swallowed, so a caller gets no sign of
 * a lost line.
 */
#include "calmhand/desktop/app_diag.hpp"

#include <cstdlib>
#include <system_error>

#include <nlohmann/json.hpp>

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
    const std::string line = app_diag_line(message, clock.unix_ms());
    (void)files.append(diag_file, as_bytes(line));
  } catch (...) {
    // A diagnostic line must never take its caller down.
  }
}

namespace {

std::filesystem::path non_empty_env(const char* name) {
  const char* value = std::getenv(name);
  // An empty value counts as unset; otherwise the result would be a relative path under the
  // working directory.
  if (value == nullptr || *value == '\0') return {};
  return std::filesystem::path(value);
}

}  // namespace

std::filesystem::path app_diag_data_dir() {
  if (auto local = non_empty_env("LOCALAPPDATA"); !local.empty()) return local / "CalmHand";
  if (auto home = non_empty_env("HOME"); !home.empty()) return home / ".local" / "share" / "CalmHand";
  // With an error code, a failed lookup falls back to the current directory instead of throwing.
  std::error_code ec;
  auto temp = std::filesystem::temp_directory_path(ec);
  if (ec) temp = std::filesystem::path(".");
  return temp / "CalmHand";
}

void append_app_diag(std::string_view message) noexcept {
  try {
    // Building the path can throw before append_app_diag_to is entered, and out of a noexcept
    // function that would end the process.
    append_app_diag_to(real_files(), app_diag_data_dir() / "diag.jsonl", real_clock(), message);
  } catch (...) {
  }
}

DiagSink app_diag_sink() {
  return [](std::string_view message) { append_app_diag(message); };
}

}  // namespace calmhand::desktop
