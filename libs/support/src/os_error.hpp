#pragma once
// Turning an operating-system error code into an Error: the kind callers
// branch on and the system's text with its code, e.g.
// "No such file or directory (os error 2)".

#include <string>
#include <string_view>

#include "calmhand/support/result.hpp"

namespace calmhand::detail {

// errno values on POSIX, GetLastError values on Windows.
Error os_error(int code);
// Same, with what was being done in front: "<context>: <text>".
Error os_error(int code, std::string_view context);

}  // namespace calmhand::detail
