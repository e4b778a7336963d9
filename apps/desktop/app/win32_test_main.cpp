// calmhand-wine-test.exe: calmhand.exe for the Wine runs, never shipped.
// Its only differences, each a switch right after the program path:
// "--wine-test-ca PEM" makes the program's HTTPS client trust exactly that
// CA (the loopback server's), through the client's test-only constructor,
// with every other check of the client on; "--wine-test-time-scale N" runs
// the window's clock (the one that times a hung page and the recoveries of
// the view) N times as fast as the system's, so that a run of seconds can
// stand for hours.

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "calmhand/desktop/outbox/delivery.hpp"
#include "calmhand/support/clock.hpp"
#include "calmhand/support/https.hpp"
#include "win32_program.hpp"

namespace {

class ScaledClock final : public calmhand::Clock {
 public:
  explicit ScaledClock(std::uint64_t scale) : scale_(scale), start_(calmhand::real_clock().monotonic_us()) {}
  std::uint64_t unix_ms() const override { return calmhand::real_clock().unix_ms(); }
  std::uint64_t monotonic_us() const override {
    return start_ + (calmhand::real_clock().monotonic_us() - start_) * scale_;
  }

 private:
  std::uint64_t scale_;
  std::uint64_t start_;
};

}  // namespace

int main() {
  namespace program = calmhand::desktop::win32_program;
  std::vector<std::string> args = program::utf8_arguments();
  const calmhand::Clock* window_clock = &calmhand::real_clock();
  while (args.size() >= 3) {
    if (args[1] == "--wine-test-ca") {
      const std::filesystem::path ca(std::u8string(args[2].begin(), args[2].end()));
      if (!calmhand::desktop::install_process_https_client(std::make_unique<calmhand::WinHttpsClient>(ca))) {
        std::fprintf(stderr, "calmhand-wine-test: the HTTPS client was already in use\n");
        return 2;
      }
    } else if (args[1] == "--wine-test-time-scale") {
      std::uint64_t scale = 0;
      const auto [end, error] = std::from_chars(args[2].data(), args[2].data() + args[2].size(), scale);
      if (error != std::errc() || end != args[2].data() + args[2].size() || scale == 0 || scale > 1'000'000) {
        std::fprintf(stderr, "calmhand-wine-test: the time scale is not a number from 1 to 1000000\n");
        return 2;
      }
      window_clock = new ScaledClock(scale);  // never destroyed, as the program's other objects
    } else {
      break;
    }
    args.erase(args.begin() + 1, args.begin() + 3);
  }
  program::run_program(std::move(args), *window_clock);
}
