/*
 * Shifts a position ahead along its motion by an offset of velocity times a lead time. Each step
 * differentiates q into smoothed velocity and acceleration, shrinks the lead time for slow,
 * braking or jittery motion, and adds the low-passed offset to out. All state lives in s, so calls
 * must follow sample order.
 */
#include "calmhand/stabilizer-core/motion_lead.hpp"

#include <cmath>

#include "calmhand/stabilizer-core/numeric.hpp"

namespace calmhand::stabilizer {

Vec2 MotionLead::step(const LeadConfig& config, MotionLead& s, Vec2 out, Vec2 q, double dt, bool hold,
                      LeadVariants variants) noexcept {
  if (!s.primed) {
    s.primed = true;
    s.previous_q = q;
    return out;
  }
  const Vec2 u{(q.x - s.previous_q.x) / dt, (q.y - s.previous_q.y) / dt};
  s.previous_q = q;

  const Vec2 v_new = s.velocity + smoothing_factor(config.velocity_cutoff_hz, dt) * (u - s.velocity);
  // Mean squared deviation of the raw velocity from the smoothed one, hence the square root before
  // the ramp below. s.velocity must keep its old value until the acceleration is taken.
  s.jitter += dt / (config.jitter_tau_s + dt) * (norm2(u - v_new) - s.jitter);
  const Vec2 accel_raw{(v_new.x - s.velocity.x) / dt, (v_new.y - s.velocity.y) / dt};
  s.acceleration = s.acceleration + smoothing_factor(config.accel_cutoff_hz, dt) * (accel_raw - s.acceleration);
  s.velocity = v_new;

  const double target_gain = hold ? 0.0 : 1.0;
  const double gain_step = config.gain_rate * dt;
  if (std::abs(target_gain - s.gain) <= gain_step) {
    s.gain = target_gain;
  } else {
    s.gain += target_gain > s.gain ? gain_step : -gain_step;
  }

  const double offset_alpha = smoothing_factor(config.offset_cutoff_hz, dt);
  // The estimates above keep running during a hold, so the lead resumes from current motion while
  // the gain climbs back from 0.
  if (hold) {
    if (variants.offset_kept_while_held) {
      // The output keeps the offset it showed and sheds it from the next
      // event on, so the press itself does not move the cursor.
      const Vec2 shown = out + s.offset;
      s.offset = (1.0 - offset_alpha) * s.offset;
      return shown;
    }
    s.offset = (1.0 - offset_alpha) * s.offset;
    return out;
  }

  const double speed_factor = ramp(norm(s.velocity), config.speed_low, config.speed_high);
  const double along = dot(s.acceleration, s.velocity);
  double direction_factor = 1.0;
  if (!(along >= 0.0)) {
    // Speed squared over the deceleration along the path: velocity 100 with acceleration -500
    // gives 10000 / 50000 = 0.2 s to standstill.
    const double time_to_stop = norm2(s.velocity) / -along;
    direction_factor = ramp(time_to_stop, config.stop_time_low_s, config.stop_time_high_s);
  }
  const double jitter_factor = ramp(std::sqrt(at_least(s.jitter, 0.0)), config.jitter_low, config.jitter_high);
  const double lead = config.lead_time_s * s.gain * speed_factor * direction_factor * (1.0 - jitter_factor);
  s.last_lead_time_s = lead;
  const Vec2 target{clamp_nan(s.velocity.x * lead, -config.max_offset_px, config.max_offset_px),
                    clamp_nan(s.velocity.y * lead, -config.max_offset_px, config.max_offset_px)};
  s.offset = s.offset + offset_alpha * (target - s.offset);
  return out + s.offset;
}

}  // namespace calmhand::stabilizer
