#pragma once
// The real Windows behind the host's Windows interface: every call forwards
// to the Win32 function of the same shape. Built only by the mingw-w64 cross
// build.

#include <calmhand/platform-windows/win_api.hpp>

namespace calmhand::host {

// The process's one Win32 backend. Never destroyed: the host and injector
// threads may still use it while the process exits.
WinApi& win32_api();

}  // namespace calmhand::host
