/*
 * Turns clock differences into intervals in seconds, measuring each move from the one before.
 */
#include "calmhand/synthetic-hand/host_interval.hpp"

namespace calmhand::synthetic_hand {

double host_interval_from_micros(std::int64_t t_us) {
  if (t_us < 0) t_us = 0;
  if (t_us < 100) return 0.0001;
  // Exactly 100 ms still passes through as 0.1 s; 100,001 µs becomes 8 ms.
  if (t_us > 100'000) return kFirstMoveInterval_s;
  return static_cast<double>(t_us) * 0.000001;
}

double HostIntervalRule::next(std::int64_t now_us) {
  const double dt = last_us_ ? host_interval_from_micros(now_us - *last_us_) : kFirstMoveInterval_s;
  last_us_ = now_us;
  return dt;
}

}  // namespace calmhand::synthetic_hand
