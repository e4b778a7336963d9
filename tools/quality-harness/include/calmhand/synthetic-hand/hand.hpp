#pragma once
// A synthetic hand: the stream of pointer samples (time, integer pixel,
// buttons) a user with tremor produces on a mouse that reports at a chosen
// rate. Used by the quality harness to score filters and by the simulated
// desktop to drive the host.

#include <cstdint>
#include <vector>

#include "calmhand/synthetic-hand/scenario.hpp"
#include "calmhand/synthetic-hand/tremor.hpp"

namespace calmhand::synthetic_hand {

struct EventTiming {
  double rate_hz = 125.0;
  // Spread of each interval relative to the nominal period (normal draw,
  // clipped so no interval drops below 30 % of the period).
  double jitter = 0.05;
  // Share of intervals below 100 µs: moves held back by a stall and then
  // delivered together (the host counts each such gap as 0.1 ms).
  double short_interval_share = 0.0;
  // Event timing as a real desktop delivers hook events, coalesced and then
  // in bursts: intervals spread around a median of 1 / rate_hz with a long
  // tail (about 7 % between 42 and 100 ms), runs alternating 3 and 11 ms,
  // moves delivered in the same microsecond as the one before, bursts of
  // 20 to 90 µs. Gaps over 100 ms (the host counts them as 8 ms) come from
  // the hand's own pauses when only moves are delivered. `jitter` and
  // `short_interval_share` are not used with it.
  bool rough = false;
};

struct HandConfig {
  EventTiming timing;
  double sensor_noise_px = 0.25;  // normal spread per sample, before rounding
  // When set, a sample that changes neither the pixel nor the buttons is not
  // delivered, like a mouse that reports only motion.
  bool motion_only = false;
};

struct HandSample {
  std::int64_t time_us = 0;    // when the host sees the move (its clock)
  std::int64_t sensed_us = 0;  // when the position was sensed (earlier in a burst)
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint16_t buttons = 0;   // 1 left, 2 right, 4 middle
};

// Delivery and sensing times of the events of a stream of `duration_s`.
struct EventTime {
  std::int64_t delivered_us = 0;
  std::int64_t sensed_us = 0;
};
std::vector<EventTime> make_event_times(const EventTiming& timing, double duration_s,
                                        std::uint64_t seed);

// The samples of `scenario` as the hand described by `config` produces them.
// The same scenario and seed give the same tremor at every rate.
std::vector<HandSample> generate_hand(const Scenario& scenario, const HandConfig& config);

// The scenario's tremor as used by generate_hand.
Tremor scenario_tremor(const Scenario& scenario);

}  // namespace calmhand::synthetic_hand
