/*
 * Builds the path of the program's data folder from environment values read through a
 * caller-supplied lookup, falling back to the temp folder; it does not create the folder.
 */
#include "calmhand/platform-windows/data_dir.hpp"

#include <cstdlib>
#include <system_error>

namespace calmhand::host {

std::optional<std::string> process_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::filesystem::path data_dir(const EnvLookup& env) {
  if (auto local = env("LOCALAPPDATA")) return std::filesystem::path(*local) / "CalmHand";
  if (auto home = env("HOME")) return std::filesystem::path(*home) / ".local" / "share" / "CalmHand";
  std::error_code ec;
  std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
  // With no temp folder either, the path becomes relative to the current directory.
  if (ec) temp = std::filesystem::path(".");
  return temp / "CalmHand";
}

std::filesystem::path data_dir() { return data_dir(process_env); }

}  // namespace calmhand::host
