// The system clocks through std::chrono: the wall clock is the precise
// system time on both platforms, the monotonic one never goes backwards.

#include "calmhand/support/clock.hpp"

#include <chrono>

namespace calmhand {
namespace {

class SystemClock final : public Clock {
 public:
  std::uint64_t unix_ms() const override {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
  }

  std::uint64_t monotonic_us() const override {
    const auto since_start = std::chrono::steady_clock::now().time_since_epoch();
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(since_start).count();
    return us < 0 ? 0 : static_cast<std::uint64_t>(us);
  }
};

}  // namespace

Clock& real_clock() {
  static auto* clock = new SystemClock();  // never destroyed: threads may outlive main
  return *clock;
}

}  // namespace calmhand
