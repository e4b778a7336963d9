#pragma once
// The Windows program as one function, so that calmhand.exe and its test
// twin run the same code path: the Windows services, the real input host on
// its thread, and the WebView2 window or, without the runtime, no window.

#include <string>
#include <vector>

#include "calmhand/support/clock.hpp"

namespace calmhand::desktop::win32_program {

// The command line as UTF-8 arguments, the program path first.
std::vector<std::string> utf8_arguments();

// Runs the program with its arguments and ends the process with its exit
// code. `window_clock` times a hung page and the recoveries of the window
// (the Wine runs give one that runs faster); it is never destroyed.
[[noreturn]] void run_program(std::vector<std::string> args, const Clock& window_clock = real_clock());

}  // namespace calmhand::desktop::win32_program
