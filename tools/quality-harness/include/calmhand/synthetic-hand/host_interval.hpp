#pragma once
// The interval the host hands the engine for each real move, from the
// microsecond clock of the move: the first move and implausibly long gaps
// count as 8 ms, gaps under 100 µs as 0.1 ms. A synthetic hand must reach
// the engine through the same rule, or bursts and stalls would look
// different from what the engine meets in the host.

#include <cstdint>
#include <optional>

namespace calmhand::synthetic_hand {

inline constexpr double kFirstMoveInterval_s = 0.008;

// The interval for a clock difference of `t_us` microseconds between moves.
double host_interval_from_micros(std::int64_t t_us);

class HostIntervalRule {
 public:
  // The interval for a move seen at `now_us`; the first one gets 8 ms.
  double next(std::int64_t now_us);
  void reset() { last_us_.reset(); }

 private:
  std::optional<std::int64_t> last_us_;
};

}  // namespace calmhand::synthetic_hand
