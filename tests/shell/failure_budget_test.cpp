// The failure budget of a window's view, on a fake monotonic clock: the
// failure that would be the limit-th within the period is refused and not
// counted, and a failure leaves the count once the period has passed it.

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "calmhand/shell/failure_budget.hpp"

namespace calmhand::shell {
namespace {

TEST(FailureBudget, TheLimitThFailureWithinThePeriodIsRefusedAndNotCounted) {
  constexpr std::uint64_t kSecond = 1'000'000;
  struct Failure {
    double at_s;
    bool recovered;
    int recent;  // counted within the period just after it
  };
  struct Case {
    const char* name;
    int limit;
    std::vector<Failure> failures;
  };
  const Case cases[] = {
      // A refused failure is not counted: the one at 10 s finds room, as
      // the one at 0 s has left the period.
      {"two, ten seconds", 2, {{0, true, 1}, {9.999, false, 1}, {10, true, 1}, {15, false, 1}, {20, true, 1}}},
      {"one: no failure is recovered from", 1, {{0, false, 0}, {100, false, 0}}},
      {"four, ten seconds", 4, {{0, true, 1}, {1, true, 2}, {2, true, 3}, {3, false, 3}, {10, true, 3}, {11, true, 3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    FailureBudget budget(clock, c.limit, 10 * kSecond);
    const std::uint64_t start = clock.monotonic_us();
    for (const Failure& f : c.failures) {
      clock.set_monotonic_us(start + static_cast<std::uint64_t>(f.at_s * kSecond));
      EXPECT_EQ(budget.take(), f.recovered) << f.at_s << " s";
      EXPECT_EQ(budget.recent(), f.recent) << f.at_s << " s";
    }
    // Once the period has passed the last of them, none is counted.
    clock.advance_us(10 * kSecond);
    EXPECT_EQ(budget.recent(), 0);
  }
}

}  // namespace
}  // namespace calmhand::shell
