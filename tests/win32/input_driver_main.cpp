// calmhand-input-driver.exe: the user's hands for the Wine runs of the
// program, from outside its process.
//   drive COUNT INTERVAL_MS   device-like relative moves
//   keys pause|quit           Ctrl+Alt+P or Ctrl+Alt+M
//   run PROGRAM [ARG...]      starts a program the way the desktop does,
//                             waits for it and exits with its exit code
//   window close|minimize|restore
//                             the title bar's buttons of the program's
//                             WebView2 window (the window menu's commands)
// Exit 0 when the system took every input.
//
// `run` exists because the Wine loader's own exit status is not the
// program's: Wine may end the loader's Unix process by a signal after the
// Windows process has ended with its code. The code Windows reports to a
// waiting parent is the one a test should judge.

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "input_driver.hpp"

namespace {

// One argument quoted so that the C runtime's parser gives it back as it
// is: backslashes are literal except before a quote.
std::wstring quoted(const std::wstring& argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) return argument;
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  out += L'"';
  return out;
}

// The handle inheritable, for the child's standard output and error.
HANDLE inheritable(DWORD which) {
  HANDLE copy = nullptr;
  const HANDLE self = GetCurrentProcess();
  if (!DuplicateHandle(self, GetStdHandle(which), self, &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) return nullptr;
  return copy;
}

int run_program() {
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr || count < 3) {
    std::fprintf(stderr, "run: no program named\n");
    return 2;
  }
  std::wstring command_line;
  for (int i = 2; i < count; ++i) command_line += (i > 2 ? L" " : L"") + quoted(wide[i]);
  LocalFree(wide);

  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nullptr;
  startup.hStdOutput = inheritable(STD_OUTPUT_HANDLE);
  startup.hStdError = inheritable(STD_ERROR_HANDLE);
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                      &process)) {
    std::fprintf(stderr, "run: the program could not be started (error %lu)\n", GetLastError());
    return 2;
  }
  CloseHandle(process.hThread);
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hProcess);
  return static_cast<int>(code);
}

// What a click on the title bar's close, minimize or restore button sends
// the window: the system command, posted as the system posts it.
int window_command(const std::string& what) {
  const WPARAM command = what == "close"      ? SC_CLOSE
                         : what == "minimize" ? SC_MINIMIZE
                         : what == "restore"  ? SC_RESTORE
                                              : 0;
  if (command == 0) {
    std::fprintf(stderr, "window: unknown command %s\n", what.c_str());
    return 2;
  }
  HWND window = FindWindowW(L"CalmHandWebViewWindow", nullptr);
  if (window == nullptr) {
    std::fprintf(stderr, "window: no CalmHand window\n");
    return 1;
  }
  if (!PostMessageW(window, WM_SYSCOMMAND, command, 0)) {
    std::fprintf(stderr, "window: the command could not be posted (error %lu)\n", GetLastError());
    return 1;
  }
  std::printf("window %s posted\n", what.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string verb = argc > 1 ? argv[1] : "";
  if (verb == "drive" && argc > 3) {
    const auto count = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10));
    const auto interval = static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10));
    const std::uint32_t accepted = calmhand::tools::drive_relative_moves(count, interval);
    std::printf("drove %u accepted %u\n", count, accepted);
    return accepted == count ? 0 : 1;
  }
  if (verb == "keys" && argc > 2) {
    const std::uint16_t key = std::string(argv[2]) == "pause" ? 0x50 : 0x4D;  // P or M
    const bool ok = calmhand::tools::press_chord({0x11 /* Ctrl */, 0x12 /* Alt */, key});
    std::printf("keys %s\n", ok ? "sent" : "failed");
    return ok ? 0 : 1;
  }
  if (verb == "run") return run_program();
  if (verb == "window" && argc > 2) return window_command(argv[2]);
  std::fprintf(stderr,
               "usage: calmhand-input-driver drive COUNT INTERVAL_MS | keys pause|quit | run PROGRAM [ARG...] | "
               "window close|minimize|restore\n");
  return 2;
}
