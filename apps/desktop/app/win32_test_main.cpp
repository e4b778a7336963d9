// calmhand-wine-test.exe: calmhand.exe for the Wine runs, never shipped.
// Its only difference: "--wine-test-ca PEM" right after the program path
// makes the program's HTTPS client trust exactly that CA (the loopback
// server's), through the client's test-only constructor. Every other check
// of the client stays on.

#include <cstdio>
#include <filesystem>
#include <memory>

#include "calmhand/desktop/outbox/delivery.hpp"
#include "calmhand/support/https.hpp"
#include "win32_program.hpp"

int main() {
  namespace program = calmhand::desktop::win32_program;
  std::vector<std::string> args = program::utf8_arguments();
  if (args.size() >= 3 && args[1] == "--wine-test-ca") {
    const std::filesystem::path ca(std::u8string(args[2].begin(), args[2].end()));
    args.erase(args.begin() + 1, args.begin() + 3);
    if (!calmhand::desktop::install_process_https_client(std::make_unique<calmhand::WinHttpsClient>(ca))) {
      std::fprintf(stderr, "calmhand-wine-test: the HTTPS client was already in use\n");
      return 2;
    }
  }
  program::run_program(std::move(args));
}
