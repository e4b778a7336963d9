#pragma once
// How often a window may recover from failures of its web view before it
// gives up: failures counted over a sliding period on a monotonic clock.
// The WebView2 and the WebKitGTK window each spend one such budget per run.

#include <cstdint>
#include <vector>

#include "calmhand/support/clock.hpp"

namespace calmhand::shell {

// The budget of a window's web view, counted in failures: the failure that
// is the kViewFailureLimit-th within any period of this length to need a
// recovery (a reload, a view made again) gives the window up instead, so at
// most kViewFailureLimit - 1 recoveries fall within any period. A view that
// keeps failing does not keep a blank window; a long session that meets a
// rare crash now and then keeps its window.
inline constexpr int kViewFailureLimit = 3;
inline constexpr std::uint64_t kViewRecoveryPeriodUs = 600'000'000;

class FailureBudget {
 public:
  FailureBudget(const Clock& clock, int limit, std::uint64_t period_us)
      : clock_(clock), limit_(limit), period_us_(period_us) {}

  // One more failure, now. True when it may be recovered from, and then it
  // is counted; false for the failure that would be the limit-th within the
  // period, which is not.
  bool take();

  // Failures counted within the period up to now.
  int recent() const;

 private:
  const Clock& clock_;
  int limit_;
  std::uint64_t period_us_;
  std::vector<std::uint64_t> times_;  // of the counted failures, oldest first
};

}  // namespace calmhand::shell
