#include "calmhand/platform-windows/data_dir.hpp"

#include <cstdlib>
#include <string_view>
#include <system_error>

#include "calmhand/platform-windows/win_api.hpp"

namespace calmhand::host {
namespace {

// Environment text is UTF-8 here; a narrow std::string would be read in the
// system code page on Windows.
std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

}  // namespace

std::optional<std::string> process_env(const char* name) {
#ifdef _WIN32
  const std::u16string wide_name = to_utf16(name);
  const wchar_t* value = _wgetenv(reinterpret_cast<const wchar_t*>(wide_name.c_str()));
  if (value == nullptr) return std::nullopt;
  return to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(value)));
#else
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
#endif
}

std::filesystem::path data_dir(const EnvLookup& env) {
  if (auto local = env("LOCALAPPDATA")) return path_from_utf8(*local) / "CalmHand";
  if (auto home = env("HOME")) return path_from_utf8(*home) / ".local" / "share" / "CalmHand";
  std::error_code ec;
  std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
  if (ec) temp = std::filesystem::path(".");
  return temp / "CalmHand";
}

std::filesystem::path data_dir() { return data_dir(process_env); }

}  // namespace calmhand::host
