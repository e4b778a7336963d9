#pragma once
// A small look-ahead offset after the stabiliser: the smoothed velocity of the
// tremor-free pointer times a look-ahead time, granted only while the pointer
// moves steadily in one direction, not while it decelerates towards a target,
// not while its velocity is jittery, and never while a button is down or
// precision hold is active.

#include "calmhand/stabilizer-core/vec2.hpp"

namespace calmhand::stabilizer {

struct LeadConfig {
  double lead_time_s = 0.22;
  double max_offset_px = 24.0;
  double velocity_cutoff_hz = 6.0;
  double accel_cutoff_hz = 7.0;
  double speed_low = 25.0;
  double speed_high = 100.0;
  double stop_time_low_s = 0.05;
  double stop_time_high_s = 0.15;
  double jitter_low = 35.0;
  double jitter_high = 110.0;
  double jitter_tau_s = 0.05;
  double gain_rate = 12.0;
  double offset_cutoff_hz = 3.5;
  friend bool operator==(const LeadConfig&, const LeadConfig&) = default;
};

// Alternative behaviours of the motion lead; all false is the original form.
struct LeadVariants {
  // While held, the decaying offset is still added to the output. In the
  // original form it is dropped from the press on, so the press itself
  // moves the cursor by the whole offset (up to max_offset_px) and the press
  // pin anchors on that moved position: the click lands away from where the
  // user saw the cursor.
  bool offset_kept_while_held = false;
  friend bool operator==(const LeadVariants&, const LeadVariants&) = default;
};

class MotionLead {
 public:
  // out: the stabiliser output; q: the tremor-free pointer (the canceller's
  // residual output, or out without a canceller); hold: a button is down or
  // precision hold is active.
  static Vec2 step(const LeadConfig& config, MotionLead& state, Vec2 out, Vec2 q, double dt, bool hold,
                   LeadVariants variants = {}) noexcept;

  void reset() noexcept { *this = MotionLead{}; }

  bool primed = false;
  Vec2 previous_q{};
  Vec2 velocity{};
  Vec2 acceleration{};
  double jitter = 0.0;  // (pixels/s)^2
  double gain = 0.0;    // 0 to 1
  Vec2 offset{};
  double last_lead_time_s = 0.0;  // L of the last unheld step
};

}  // namespace calmhand::stabilizer
