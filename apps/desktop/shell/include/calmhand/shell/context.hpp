#pragma once
// The application context: everything the shell needs before the window
// can show its page, built once per process on a thread with an 8 MiB
// stack and then moved into the shell.

#include <cstddef>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "calmhand/shell/assets.hpp"
#include "calmhand/shell/config.hpp"
#include "calmhand/shell/permissions.hpp"
#include "calmhand/support/result.hpp"

namespace calmhand::shell {

struct ApplicationContext {
  ShellConfig config;
  const AssetTable* assets = nullptr;  // constant data, never copied
  PackageInfo package;
  std::shared_ptr<CommandAuthority> authority;
};

inline constexpr std::size_t kContextStackSize = std::size_t{8} * 1024 * 1024;

// The checks the build makes, exposed so a test can fail one.
struct ContextChecks {
  std::string_view dev_server_url = kDevServerUrl;
  std::string_view version = kVersionText;
  std::string_view window_pattern = kMainWindowLabel;
  // The context thread's stack.
  std::size_t stack_size = kContextStackSize;
};

// Builds the context; an error names the conversion that failed.
Result<ApplicationContext> build_app_context(const AssetTable& assets, const ContextChecks& checks = {});

inline constexpr std::string_view kThreadStartFailed = "unable to create thread with 8MiB stack";
inline constexpr std::string_view kContextFailed =
    "the generated application context failed during its creation";
inline constexpr int kContextFailedExitCode = 101;

// Runs `work` on a new named thread with the given stack size (the platform
// thread call: std::thread cannot set one) and waits for it. An error when
// the thread cannot be started.
Result<void> run_on_thread_with_stack(std::size_t stack_size, std::string_view name, const std::function<void()>& work);

// The start-up's context step. Builds on the 8 MiB thread and returns the
// context; when the thread cannot start, or the build fails (its error goes
// to `err` as one line: kContextFailed, ": ", the error), returns none and
// sets `exit_code` to 101 (also for a thread that did not start, after
// writing kThreadStartFailed: start-up stops there just the same). The
// caller ends the process with that code.
struct ContextOutcome {
  std::optional<ApplicationContext> context;
  int exit_code = 0;
};
ContextOutcome build_context_on_thread(const AssetTable& assets, std::FILE* err = stderr,
                                       const ContextChecks& checks = {});

}  // namespace calmhand::shell
