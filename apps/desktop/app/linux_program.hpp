#pragma once
// The Linux program as one function, so that the shipped binary and the
// test program that drives it run the same code path: the WebKitGTK
// window, the simulated Windows services and the real input host on the
// simulated desktop.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "calmhand/shell/backend.hpp"

namespace calmhand::desktop::linux_program {

struct ProgramHooks {
  // Given the window backend before the program takes it; answers the
  // backend the program runs on. Empty: the window as made.
  std::function<std::unique_ptr<shell::Backend>(std::unique_ptr<shell::Backend>)> wrap_backend;
};

// Runs the program with its arguments (program path first) and ends the
// process with its exit code.
[[noreturn]] void run_program(std::vector<std::string> args, ProgramHooks hooks = {});

}  // namespace calmhand::desktop::linux_program
