#pragma once
// The host's data folder: settings.json, diag.jsonl and first-run.done.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace calmhand::host {

// Looks up an environment variable as UTF-8 text; none when the
// environment lacks it.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The process environment. On Windows it reads the wide environment, so a
// user folder outside the system code page still resolves to itself.
std::optional<std::string> process_env(const char* name);

// "CalmHand" under LOCALAPPDATA; else under HOME joined with ".local/share";
// else under the system's temporary folder. A variable counts when the
// environment has it (also when it is empty). Only computes the path.
std::filesystem::path data_dir(const EnvLookup& env);
std::filesystem::path data_dir();

}  // namespace calmhand::host
