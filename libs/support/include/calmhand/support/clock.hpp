#pragma once
// Injectable clocks: wall-clock Unix milliseconds and a monotonic
// microsecond count. Code that schedules or stamps takes a Clock& so that
// tests can move time by hand.

#include <atomic>
#include <cstdint>

namespace calmhand {

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time as Unix milliseconds; 0 for any time before 1970.
  virtual std::uint64_t unix_ms() const = 0;
  // Microseconds from an arbitrary fixed start; never goes backwards.
  virtual std::uint64_t monotonic_us() const = 0;
};

// The system clocks. Never destroyed; thread-safe.
Clock& real_clock();

// A clock that moves only when told. Thread-safe: tests may advance it while
// other threads read it.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(std::uint64_t unix_ms = 1'700'000'000'000ULL, std::uint64_t monotonic_us = 1'000'000ULL)
      : unix_ms_(unix_ms), monotonic_us_(monotonic_us) {}

  std::uint64_t unix_ms() const override { return unix_ms_.load(); }
  std::uint64_t monotonic_us() const override { return monotonic_us_.load(); }

  void set_unix_ms(std::uint64_t ms) { unix_ms_.store(ms); }
  void set_monotonic_us(std::uint64_t us) { monotonic_us_.store(us); }
  // Moves both clocks forward together.
  void advance_ms(std::uint64_t ms) {
    unix_ms_.fetch_add(ms);
    monotonic_us_.fetch_add(ms * 1000);
  }
  // Moves only the monotonic clock.
  void advance_us(std::uint64_t us) { monotonic_us_.fetch_add(us); }

 private:
  std::atomic<std::uint64_t> unix_ms_;
  std::atomic<std::uint64_t> monotonic_us_;
};

}  // namespace calmhand
