#include "calmhand/shell/app_data.hpp"

#include <cstdlib>

namespace calmhand::shell {

Result<std::filesystem::path> resolve_app_data_dir(std::string_view identifier, const EnvLookup& env) {
#ifdef _WIN32
  if (auto appdata = env("APPDATA"); appdata && !appdata->empty())
    return std::filesystem::path(*appdata) / std::string(identifier);
  return fail(Error::not_found("the roaming application data folder is unknown"));
#else
  // A relative XDG_DATA_HOME is invalid and ignored, as the XDG rules say.
  if (auto xdg = env("XDG_DATA_HOME"); xdg && !xdg->empty() && (*xdg)[0] == '/')
    return std::filesystem::path(*xdg) / std::string(identifier);
  if (auto home = env("HOME"); home && !home->empty())
    return std::filesystem::path(*home) / ".local" / "share" / std::string(identifier);
  return fail(Error::not_found("the data folder is unknown: neither XDG_DATA_HOME nor HOME is set"));
#endif
}

// On Windows the folder comes from the known-folder call (win32/app_data.cpp).
#ifndef _WIN32
Result<std::filesystem::path> resolve_app_data_dir(std::string_view identifier) {
  return resolve_app_data_dir(identifier, [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
  });
}
#endif

}  // namespace calmhand::shell
