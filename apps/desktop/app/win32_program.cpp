// calmhand.exe: the desktop program on Windows. The same start-up, commands
// and exit as the Linux program, with the Windows services, the real input
// host and the WebView2 window (through a loader beside the program, else
// the installed runtime); where neither can be used (as under Wine) it runs
// without a window and says so once when the window is asked for.

#include "win32_program.hpp"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <shellapi.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>

#include "calmhand/desktop/program/process_exit.hpp"
#include "calmhand/desktop/program/program.hpp"
#include "calmhand/desktop/program/program_parts.hpp"
#include "calmhand/desktop/program/win32_windows_services.hpp"
#include "calmhand/platform-windows/control.hpp"
#include "calmhand/platform-windows/host_thread.hpp"
#include "calmhand/platform-windows/win32/win32_api.hpp"
#include "calmhand/platform-windows/win_api.hpp"
#include "calmhand/shell/webview2.hpp"
#include "calmhand/shell/windowless.hpp"
#include "calmhand_page_assets.hpp"

namespace calmhand::desktop::win32_program {
namespace {

std::string utf8(const wchar_t* text) {
  return host::to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(text)));
}

// "[   t s] text" on standard error, for a person or a test watching the
// run (a program without a console has nowhere to show it, and loses it).
void print_line(const std::string& text) {
  static const auto start = std::chrono::steady_clock::now();
  static std::mutex mutex;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::lock_guard lock(mutex);
  std::fprintf(stderr, "[%7.2f s] %s\n", seconds, text.c_str());
  std::fflush(stderr);
}

}  // namespace

std::vector<std::string> utf8_arguments() {
  std::vector<std::string> args;
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) return args;
  for (int i = 0; i < count; ++i) args.push_back(utf8(wide[i]));
  LocalFree(wide);
  return args;
}

void run_program(std::vector<std::string> args, const Clock& window_clock) {
  print_line("calmhand starting");
  std::error_code ec;
  const std::u8string cwd = std::filesystem::current_path(ec).u8string();

  // Process-wide objects are made once and never destroyed: detached
  // threads use them until the process ends without running destructors.
  auto* services = new Win32WindowsServices();
  host::HostControl& control = host::process_host_control();

  ProgramDeps deps = program_deps(std::move(args), std::string(cwd.begin(), cwd.end()), *services, control, print_line);
  deps.startup.start_host_thread = [&control]() -> Result<void> {
    if (!host::spawn_host_thread(host::win32_api(), control)) {
      return fail(Error::other("the input host's thread could not be started"));
    }
    return {};
  };

  // An unpackaged program cannot show toasts: its notices become balloons
  // of the host's tray icon, never only lines on a standard error nobody
  // sees.
  const auto toast = [services, &control](std::string_view title, std::string_view body) {
    const NoticeRoad road = show_notice(*services, control, title, body);
    if (road == NoticeRoad::balloon)
      print_line("notice handed to the tray icon as a balloon: " + std::string(title) + ": " + std::string(body));
    return road != NoticeRoad::none;
  };
  // The WebView2 window first; when no runtime can be reached, no window.
  // Failures after this point (the engine refusing to start, processes
  // that keep failing) leave the WebView2 backend windowless itself.
  std::unique_ptr<shell::Backend> backend;
  shell::WebView2Options webview;
  webview.notify = toast;
  webview.clock = &window_clock;
  if (auto window = shell::make_webview2_backend(webview)) {
    backend = std::move(*window);
  } else {
    print_line("no WebView2 window: " + window.error().text());
    shell::WindowlessOptions windowless;
    windowless.notify = toast;
    windowless.reason = window.error().text();
    backend = shell::make_windowless_backend(std::move(windowless));
  }
  const int code = run_app(calmhand_page_assets(), std::move(backend), std::move(deps));
  end_process(code);
}

}  // namespace calmhand::desktop::win32_program
