#pragma once
// Starting with Windows: the packaged startup task "CalmHandStartup" when
// the process has a package identity, otherwise the value "CalmHand" under
// the current user's Run key holding the quoted executable path and
// " --minimized". Chosen anew on every call; nothing is cached.

#include <string>
#include <string_view>

#include "calmhand/desktop/program/windows_services.hpp"
#include "calmhand/support/result.hpp"

namespace calmhand::desktop {

inline constexpr std::string_view kRunValueSuffix = " --minimized";

// The executable's path as the Run value names it: without the verbatim
// prefix "\\?\", and with "\\?\UNC\server\share" written "\\server\share"
// (stripping only the prefix would leave a relative "UNC\..." that Windows
// cannot start).
Result<std::string> exe_path_for_autostart(WindowsServices& services);

// The program part of a stored command: after trimming, the quoted text up
// to the next quote (or the end), else the text up to the first white space.
std::string_view run_value_program(std::string_view command);

// Same length in bytes, equal with ASCII letters folded.
bool same_program_path(std::string_view a, std::string_view b);

// Never fails: any problem reads as off.
bool read_autostart(WindowsServices& services);

// The wanted state on success; otherwise the error text for the page
// ("startup_task_state_<n>", or the system's text).
Result<bool> apply_autostart(WindowsServices& services, bool wanted);

}  // namespace calmhand::desktop
