// Clocks: the real ones are sane, the fake one moves only when told.

#include <gtest/gtest.h>

#include "calmhand/support/clock.hpp"

namespace calmhand {
namespace {

TEST(RealClock, WallClockIsAfter2020AndMonotonicNeverGoesBack) {
  const Clock& clock = real_clock();
  // 1,577,836,800,000 ms is midnight UTC on 1 January 2020.
  EXPECT_GT(clock.unix_ms(), 1'577'836'800'000u);
  std::uint64_t last = clock.monotonic_us();
  for (int i = 0; i < 1000; ++i) {
    const auto now = clock.monotonic_us();
    // Equal readings are allowed, since two calls can fall within the same microsecond.
    ASSERT_GE(now, last);
    last = now;
  }
}

TEST(FakeClock, MovesOnlyWhenTold) {
  FakeClock clock(1000, 5);
  EXPECT_EQ(clock.unix_ms(), 1000u);
  clock.advance_ms(60000);
  EXPECT_EQ(clock.unix_ms(), 61000u);
  // The 5 µs start plus 60,000 ms × 1000 gives 60,000,005; one advance moves both clocks.
  EXPECT_EQ(clock.monotonic_us(), 60'000'005u);
  clock.advance_us(7);
  EXPECT_EQ(clock.monotonic_us(), 60'000'012u);
  EXPECT_EQ(clock.unix_ms(), 61000u);
  // Only the wall clock may be set backwards.
  clock.set_unix_ms(0);
  EXPECT_EQ(clock.unix_ms(), 0u);
}

}  // namespace
}  // namespace calmhand
