#include "calmhand/shell/failure_budget.hpp"

#include <algorithm>

namespace calmhand::shell {

namespace {

// Microseconds from `earlier` to `now` on a clock that never goes back; 0
// if it did.
std::uint64_t since(std::uint64_t now, std::uint64_t earlier) { return now > earlier ? now - earlier : 0; }

}  // namespace

bool FailureBudget::take() {
  const std::uint64_t now = clock_.monotonic_us();
  std::erase_if(times_, [&](std::uint64_t at) { return since(now, at) >= period_us_; });
  // This failure is one more within the period.
  if (times_.size() + 1 >= static_cast<std::size_t>(limit_)) return false;
  times_.push_back(now);
  return true;
}

int FailureBudget::recent() const {
  const std::uint64_t now = clock_.monotonic_us();
  int count = 0;
  for (std::uint64_t at : times_)
    if (since(now, at) < period_us_) ++count;
  return count;
}

}  // namespace calmhand::shell
