// Random streams of real moves, echoes (lost, late, displaced), buttons,
// switches and SendInput failures through the hook, checking what must hold
// after every event whatever happened before: echoes and non-left buttons
// always pass, a real move is swallowed only while steadying, a swallowed
// left release belongs to a swallowed press, the pending queue stays within
// its limit, a disarmed host never arms itself again, targets stay on the
// desktop.

#include <gtest/gtest.h>

#include <random>

#include "road_fixture.hpp"

namespace calmhand::host::testing {
namespace {

class HookInvariants : public RoadFixture, public ::testing::WithParamInterface<std::uint32_t> {};

TEST_P(HookInvariants, HoldAfterEveryEvent) {
  std::mt19937 rng(GetParam());
  const auto roll = [&](int n) { return static_cast<int>(rng() % static_cast<std::uint32_t>(n)); };
  with_state([](HookLoopState& s) { s.engine = engine::build_engine(3); });
  api.advance_us(1'000'000);

  Point device{960, 540};
  bool left_press_swallowed = false;
  int swallowed_moves = 0;
  int disarms = 0;
  for (int i = 0; i < 20000; ++i) {
    api.advance_us(1000 + roll(12000));
    api.ticks += static_cast<std::uint64_t>(1 + roll(12));
    const int action = roll(100);
    const HostMode mode_before = with_state([](HookLoopState& s) { return s.mode; });
    const bool may_arm_before = with_state([](HookLoopState& s) { return s.may_arm; });

    if (action < 50) {
      // A real move, now and then a jump.
      const int reach = roll(50) == 0 ? 400 : 6;
      device.x = std::clamp(device.x + roll(2 * reach + 1) - reach, 0, 1919);
      device.y = std::clamp(device.y + roll(2 * reach + 1) - reach, 0, 1079);
      const LResult r = move_to(device, static_cast<std::uint32_t>(api.ticks));
      swallowed_moves += r != 0 ? 1 : 0;
      with_state([&](HookLoopState& s) {
        if (r != 0) {
          EXPECT_EQ(s.mode, HostMode::armed) << i;
          EXPECT_TRUE(s.enabled) << i;
          EXPECT_FALSE(s.precision_hold) << i;
        }
        if (r == 0) device = s.cursor_px;  // a passed move leaves the cursor there
      });
    } else if (action < 80) {
      // The injector sends what is waiting; its echo comes back, usually
      // where it was aimed, sometimes displaced, sometimes never.
      if (auto t = injector.mailbox().try_take()) {
        injector.send(*t);
        const Point landing{landing_pixel(t->nx, 0, 1920), landing_pixel(t->ny, 0, 1080)};
        // Every fourth stretch of 1000 events the echoes mostly land wrong.
        const bool bad_stretch = (i / 1000) % 4 == 3;
        const int fate = roll(20);
        if (fate != 0) {
          const bool displaced = bad_stretch ? fate < 17 : fate == 1;
          const Point at = displaced ? Point{landing.x + 4, landing.y} : landing;
          EXPECT_EQ(echo_at(t->seq, at), 0) << i;
          device = at;
        }
      }
    } else if (action < 92) {
      const std::uint32_t messages[] = {msg::kLButtonDown, msg::kLButtonUp, msg::kRButtonDown,
                                        msg::kRButtonUp,   msg::kMButtonDown, msg::kMButtonUp, msg::kMouseWheel};
      const std::uint32_t m = messages[roll(7)];
      const LResult r = button(m);
      if (m == msg::kLButtonDown) left_press_swallowed = r != 0;
      if (m == msg::kLButtonUp) {
        if (r != 0) {
          EXPECT_TRUE(left_press_swallowed) << i;
        }
        left_press_swallowed = false;
      }
      if (m != msg::kLButtonDown && m != msg::kLButtonUp) {
        EXPECT_EQ(r, 0) << i;
      }
    } else if (action < 95) {
      with_state([&](HookLoopState& s) { s.enabled = roll(4) != 0; });
    } else if (action < 97) {
      api.keys_down[kVkMenu] = roll(3) == 0;
    } else if (action < 99) {
      api.send_results.push_back(roll(2) == 0 ? 0u : 1u);
    } else {
      ASSERT_TRUE(reset_loop_state().has_value());
      continue;
    }

    with_state([&](HookLoopState& s) {
      EXPECT_LE(s.pending_echoes.size(), 32u) << i;
      EXPECT_GE(s.cursor_px.x, 0) << i;
      EXPECT_LE(s.cursor_px.x, 1919 + 8) << i;  // plus at most the learned offset
      EXPECT_GE(s.cursor_px.y, -8) << i;
      EXPECT_LE(s.cursor_px.y, 1079 + 8) << i;
      if (is_disarmed(s.mode)) {
        EXPECT_FALSE(s.may_arm) << i;
      }
      if (is_disarmed(mode_before) || !may_arm_before) {
        EXPECT_NE(s.mode, HostMode::armed) << i;
      }
      if (s.mode == HostMode::armed) {
        EXPECT_TRUE(s.may_arm) << i;
      }
    });
    if (!is_disarmed(mode_before) && is_disarmed(with_state([](HookLoopState& s) { return s.mode; }))) ++disarms;
    if (HasFailure()) break;
  }
  // The stream exercised the steadied road, not only the pass road.
  EXPECT_GT(swallowed_moves, 1000);
  EXPECT_GT(disarms, 0);
  with_state([](HookLoopState& s) {
    EXPECT_GT(s.real_moves, 5000u);
    engine::drop_engine(std::move(s.engine));
  });
}

INSTANTIATE_TEST_SUITE_P(Seeds, HookInvariants, ::testing::Values(1u, 2u, 3u, 20261215u));

}  // namespace
}  // namespace calmhand::host::testing
