// calmhand-input-driver.exe: the user's hands for the Wine runs of the
// program, from outside its process.
//   drive COUNT INTERVAL_MS   device-like relative moves
//   keys pause|quit           Ctrl+Alt+P or Ctrl+Alt+M
// Exit 0 when the system took every input.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "input_driver.hpp"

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
  std::fprintf(stderr, "usage: calmhand-input-driver drive COUNT INTERVAL_MS | keys pause|quit\n");
  return 2;
}
