#pragma once
// The Windows program as one function, so that calmhand.exe and its test
// twin run the same code path: the Windows services, the real input host on
// its thread, and the WebView2 window or, without the runtime, no window.

#include <string>
#include <vector>

namespace calmhand::desktop::win32_program {

// The command line as UTF-8 arguments, the program path first.
std::vector<std::string> utf8_arguments();

// Runs the program with its arguments and ends the process with its exit
// code.
[[noreturn]] void run_program(std::vector<std::string> args);

}  // namespace calmhand::desktop::win32_program
