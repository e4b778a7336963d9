#include "calmhand/stabilizer-core/motion_lead.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace calmhand::stabilizer {
namespace {

const LeadConfig kLead{};  // the presets' block

double offset_alpha(double dt) { return dt / (1.0 / (2.0 * std::numbers::pi * 3.5) + dt); }

// Steady motion along x at the given speed for two seconds.
MotionLead glide(double speed, double dt, Vec2& q) {
  MotionLead lead;
  for (int i = 0; i < static_cast<int>(2.0 / dt); ++i) {
    q = Vec2{q.x + speed * dt, q.y};
    MotionLead::step(kLead, lead, q, q, dt, false);
  }
  return lead;
}

TEST(MotionLead, FirstStepOnlyStoresTheInput) {
  MotionLead lead;
  const Vec2 out = MotionLead::step(kLead, lead, {5.0, 6.0}, {7.0, 8.0}, 0.008, false);
  EXPECT_EQ(out, (Vec2{5.0, 6.0}));
  EXPECT_TRUE(lead.primed);
  EXPECT_EQ(lead.previous_q, (Vec2{7.0, 8.0}));
  EXPECT_EQ(lead.gain, 0.0);
}

TEST(MotionLead, OffsetGrowsWithSpeedAndIsClamped) {
  struct Case {
    double speed;
    double offset;
  };
  // 0.22 s look-ahead, speed factor 0 below 25 px/s, 0.5 at 62.5, 1 from 100;
  // 500 px/s would lead by 110 px and is clamped to 24.
  for (const Case c : {Case{20.0, 0.0}, Case{62.5, 62.5 * 0.22 * 0.5}, Case{100.0, 22.0}, Case{500.0, 24.0}}) {
    Vec2 q{100.0, 100.0};
    const MotionLead lead = glide(c.speed, 0.004, q);
    EXPECT_NEAR(lead.offset.x, c.offset, 1e-6) << c.speed;
    EXPECT_EQ(lead.offset.y, 0.0);
    EXPECT_EQ(lead.gain, 1.0);
  }
}

TEST(MotionLead, DecelerationTowardsATargetRemovesTheLead) {
  struct Case {
    double time_to_stop_s;
    double lead_time_s;
  };
  const double dt = 0.004;
  const double a_alpha = dt / (1.0 / (2.0 * std::numbers::pi * 7.0) + dt);
  for (const Case c : {Case{0.04, 0.0}, Case{0.05, 0.0}, Case{0.1, 0.11}, Case{0.15, 0.22}, Case{0.5, 0.22}}) {
    MotionLead lead;
    lead.primed = true;
    lead.velocity = {200.0, 0.0};
    lead.gain = 1.0;
    // With the raw velocity equal to the smoothed one, the step only decays
    // the acceleration: pick it so that afterwards |v|^2 / -(a.v) is the case.
    lead.acceleration = {-200.0 / c.time_to_stop_s / (1.0 - a_alpha), 0.0};
    lead.previous_q = {0.0, 0.0};
    MotionLead::step(kLead, lead, {0.0, 0.0}, {200.0 * dt, 0.0}, dt, false);
    EXPECT_NEAR(lead.last_lead_time_s, c.lead_time_s, 1e-9) << c.time_to_stop_s;
  }
}

TEST(MotionLead, APressFadesTheOffsetAndTheGainComesBackAfterRelease) {
  const double dt = 0.004;
  Vec2 q{0.0, 0.0};
  MotionLead lead = glide(100.0, dt, q);
  ASSERT_NEAR(lead.offset.x, 22.0, 1e-6);
  double offset = lead.offset.x;
  for (int i = 1; i <= 10; ++i) {
    q.x += 100.0 * dt;
    const Vec2 out = MotionLead::step(kLead, lead, q, q, dt, true);
    EXPECT_EQ(out, q);  // not added while held
    offset *= 1.0 - offset_alpha(dt);
    EXPECT_NEAR(lead.offset.x, offset, 1e-9);
    EXPECT_NEAR(lead.gain, std::max(0.0, 1.0 - 12.0 * dt * i), 1e-12);
  }
  const double fallen = lead.gain;
  q.x += 100.0 * dt;
  const Vec2 out = MotionLead::step(kLead, lead, q, q, dt, false);
  EXPECT_NEAR(lead.gain, fallen + 12.0 * dt, 1e-12);
  EXPECT_NEAR(out.x, q.x + lead.offset.x, 1e-12);
}

}  // namespace
}  // namespace calmhand::stabilizer

namespace calmhand::stabilizer {
namespace {

// The form build_engine uses: while held, the output still carries the
// offset, the one shown on the step before, and sheds it at 3.5 Hz from the
// next step on, so a press never moves the cursor by itself.
TEST(MotionLead, OffsetKeptWhileHeldDecaysFromTheShownValue) {
  const double dt = 0.004;
  Vec2 q{0.0, 0.0};
  MotionLead lead = glide(100.0, dt, q);
  const LeadVariants kept{.offset_kept_while_held = true};
  double shown = lead.offset.x;
  for (int i = 1; i <= 10; ++i) {
    q.x += 100.0 * dt;
    const Vec2 out = MotionLead::step(kLead, lead, q, q, dt, true, kept);
    EXPECT_NEAR(out.x, q.x + shown, 1e-12) << i;
    shown *= 1.0 - offset_alpha(dt);
    EXPECT_NEAR(lead.offset.x, shown, 1e-9) << i;
    EXPECT_NEAR(lead.gain, std::max(0.0, 1.0 - 12.0 * dt * i), 1e-12);
  }
}

}  // namespace
}  // namespace calmhand::stabilizer
