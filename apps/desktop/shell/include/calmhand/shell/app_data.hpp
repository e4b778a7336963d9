#pragma once
// The per-application data folder.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "calmhand/support/result.hpp"

namespace calmhand::shell {

using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// On Linux: $XDG_DATA_HOME/<identifier> when set to an absolute path, else
// $HOME/.local/share/<identifier>; on Windows: APPDATA + identifier. An
// error when neither resolves.
Result<std::filesystem::path> resolve_app_data_dir(std::string_view identifier, const EnvLookup& env);
// The same from the process's environment on Linux; on Windows the user's
// roaming application data known folder + identifier.
Result<std::filesystem::path> resolve_app_data_dir(std::string_view identifier);

}  // namespace calmhand::shell
