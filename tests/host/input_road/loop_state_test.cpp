// The loop state's cell, restarts, the tray-state rule and the host clock.

#include <gtest/gtest.h>

#include <limits>

#include "road_fixture.hpp"

namespace calmhand::host::testing {
namespace {

// The cell outlives each test on this thread, so this one holds only if the tests before it took
// their state out again. With no state, borrowing and taking come back empty and the tray query
// reports an error, while a restart succeeds.
TEST(LoopStateCell, EmptyCellRules) {
  LoopStateCell& cell = loop_state_cell();
  ASSERT_FALSE(cell.has_state());
  EXPECT_FALSE(cell.try_borrow().has_value());
  EXPECT_TRUE(reset_loop_state().has_value());  // nothing happens
  bool ever = false;
  const auto tray = compute_tray_state(ever, true, false, 0, 0);
  ASSERT_FALSE(tray.has_value());
  EXPECT_EQ(tray.error().text(), "state lives for the loop");
  EXPECT_FALSE(cell.take().has_value());
}

TEST(LoopStateCell, BorrowIsExclusiveAndReleasedByItsGuard) {
  LoopStateCell& cell = loop_state_cell();
  ASSERT_TRUE(cell.put(HookLoopState{}).has_value());
  {
    auto first = cell.try_borrow();
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(loop_state_borrowed());
    EXPECT_FALSE(cell.try_borrow().has_value());
    EXPECT_FALSE(reset_loop_state().has_value());  // a programming error, reported
    bool ever = false;
    EXPECT_FALSE(compute_tray_state(ever, true, false, 0, 0).has_value());
    EXPECT_FALSE(cell.take().has_value());
    // Moving the guard hands the borrow on. The cell must still count as borrowed, and be free
    // once both guards, the moved-from one included, have gone at the end of the block.
    auto moved = std::move(*first);
    EXPECT_TRUE(loop_state_borrowed());
  }
  EXPECT_FALSE(loop_state_borrowed());
  EXPECT_TRUE(cell.take().has_value());
  EXPECT_FALSE(cell.has_state());
}

TEST(LoopState, StartsConfirmingWithArmingAllowedAndTheProbePrimed) {
  const HookLoopState s = make_hook_loop_state(LoopStateSeed{});
  EXPECT_EQ(s.mode, HostMode::confirming);
  EXPECT_TRUE(s.may_arm);
  // A restart sets the same count. It is high enough that the very first move sends a probe.
  EXPECT_EQ(s.moves_since_probe, 64u);
  EXPECT_EQ(s.mismatch_threshold_px, 2u);
  EXPECT_EQ(s.mismatch_limit, 8u);
  EXPECT_EQ(s.pending_limit, 32u);
  EXPECT_EQ(s.fallback_interval_s, 0.008);
  EXPECT_FALSE(disarm_reason(s.mode).has_value());
}

TEST(LoopState, DisarmReasons) {
  EXPECT_EQ(disarm_reason(HostMode::disarmed_echo_gate), "echo-gate");
  EXPECT_EQ(disarm_reason(HostMode::disarmed_send_input), "send-input");
  EXPECT_EQ(disarm_reason(HostMode::disarmed_hook_silent), "hook-silent");
  EXPECT_EQ(disarm_reason(HostMode::disarmed_filter_fault), "filter-fault");
  EXPECT_EQ(disarm_reason(HostMode::disarmed_off_switch_lost), "off-switch-lost");
  EXPECT_FALSE(disarm_reason(HostMode::armed).has_value());
}

class LoopStateRestart : public RoadFixture {};

// Each field set here gets a value unlike its starting one, so a field the restart forgets shows
// up. What decides arming goes back to the start; the probe correction and running counts survive.
TEST_F(LoopStateRestart, ResetClearsArmingButKeepsLearnedCorrectionAndCounters) {
  with_state([](HookLoopState& s) {
    disarm(s, HostMode::disarmed_echo_gate);
    s.matched_echoes = 2;
    s.echo_confirmed = true;
    s.mismatch_tripped = true;
    s.consecutive_mismatches = 8;
    s.last_echo_offset = {2, 2};
    s.probe_correction = {5, -3};
    s.probe_attempts = 4;
    s.moves_since_probe = 1;
    s.send_failure_streak = 3;
    s.echo_mismatches = 8;
    s.injects_issued = 44;
    push_pending_echo(s, {1, 1, 1});
  });
  // Has to wait until with_state has returned, because a restart is refused while the record is
  // borrowed.
  ASSERT_TRUE(reset_loop_state().has_value());
  with_state([](HookLoopState& s) {
    EXPECT_EQ(s.mode, HostMode::confirming);
    EXPECT_TRUE(s.may_arm);
    EXPECT_FALSE(s.echo_confirmed);
    EXPECT_FALSE(s.mismatch_tripped);
    EXPECT_EQ(s.matched_echoes, 0u);
    EXPECT_EQ(s.consecutive_mismatches, 0u);
    EXPECT_EQ(s.last_echo_offset, (PixelOffset{}));
    EXPECT_TRUE(s.pending_echoes.empty());
    EXPECT_EQ(s.probe_attempts, 0u);
    EXPECT_EQ(s.moves_since_probe, 64u);
    EXPECT_EQ(s.send_failure_streak, 0u);
    EXPECT_EQ(s.probe_correction, (PixelOffset{5, -3}));
    EXPECT_EQ(s.echo_mismatches, 8u);
    EXPECT_EQ(s.injects_issued, 44u);
    EXPECT_EQ(s.suspensions, 0u);
  });
}

TEST_F(LoopStateRestart, MarkHookFaultSetsTheFlagOnAFreeCell) {
  mark_hook_fault();
  with_state([](HookLoopState& s) { EXPECT_TRUE(s.filter_fault); });
}

// One row: the inputs, then the expected answer. ever_armed is the flag before the call, which may
// raise it, and since_start_ms is the time since the arming start.
struct TrayCase {
  const char* name;
  HostMode mode;
  bool enabled;
  bool hold;
  bool flowing;
  std::uint64_t suspensions;
  bool ever_armed;
  bool hook;
  bool moving;
  std::uint64_t since_start_ms;
  std::uint8_t state;
  TrayColour colour;
};

// Rows where several conditions hold fix their order: a missing hook is red even when armed, off
// wins over armed, and holding wins over armed and confirming. Confirming is slate only if it has
// never armed, has no suspension and is under 12000 ms old: 11999 gives slate, 12000 red.
TEST(TrayState, Table) {
  using M = HostMode;
  const TrayCase cases[] = {
      {"hook missing", M::armed, true, false, true, 0, true, false, false, 50000, 4, kTrayRed},
      {"hook missing in grace", M::confirming, true, false, false, 0, false, false, false, 0, 4, kTrayRed},
      {"off", M::armed, false, false, true, 0, true, true, true, 50000, 3, kTraySlate},
      {"armed moving", M::armed, true, false, true, 0, false, true, true, 50000, 0, kTrayTeal},
      {"armed idle", M::armed, true, false, true, 0, false, true, false, 50000, 1, kTrayTeal},
      {"armed, no events yet", M::armed, true, false, false, 0, false, true, false, 50000, 4, kTrayRed},
      {"armed holding", M::armed, true, true, true, 0, false, true, true, 50000, 3, kTraySlate},
      {"confirming in grace", M::confirming, true, false, false, 0, false, true, false, 11999, 4, kTraySlate},
      {"confirming after grace", M::confirming, true, false, false, 0, false, true, false, 12000, 4, kTrayRed},
      {"confirming after a suspension", M::confirming, true, false, false, 1, false, true, false, 10, 4, kTrayRed},
      {"confirming once armed", M::confirming, true, false, false, 0, true, true, false, 10, 4, kTrayRed},
      {"confirming holding", M::confirming, true, true, false, 0, false, true, false, 10, 3, kTraySlate},
      {"disarmed", M::disarmed_echo_gate, true, false, true, 0, false, true, false, 10, 4, kTrayRed},
  };
  for (const TrayCase& c : cases) {
    HookLoopState s;
    s.mode = c.mode;
    s.enabled = c.enabled;
    s.precision_hold = c.hold;
    s.events_flowing = c.flowing;
    s.suspensions = c.suspensions;
    // A copy of the row's flag, because the call changes it in place: an armed mode raises it, and
    // a confirming one leaves it as it was.
    bool ever = c.ever_armed;
    // The arming start sits at 100000, so the row with 12000 is judged at 112000.
    const TrayChoice got = tray_state_of(s, ever, c.hook, c.moving, 100000 + c.since_start_ms, 100000);
    EXPECT_EQ(got.state, c.state) << c.name;
    EXPECT_EQ(got.colour, c.colour) << c.name;
    EXPECT_EQ(ever, c.ever_armed || c.mode == M::armed) << c.name;
  }
}

// As unsigned numbers, 10 minus 20000 would wrap to a huge age, far beyond the grace period, and
// the colour would be red. Slate shows that the age is held at zero.
TEST(TrayState, ClockBeforeTheArmingStartCountsAsZero) {
  HookLoopState s;
  bool ever = false;
  EXPECT_EQ(tray_state_of(s, ever, true, false, 10, 20000).colour, kTraySlate);
}

// Microseconds are counter times 1000000 over frequency, rounded down: 1 count at 3 Hz gives
// 333333. The largest counter at 3 MHz overflows 64 bits in the product though the quotient fits;
// at 1 Hz the quotient does not fit either, so the result stops at the maximum.
TEST(HostClock, Scaling) {
  struct Case {
    std::int64_t counter;
    std::int64_t frequency;
    std::uint64_t micros;
  };
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  const Case cases[] = {
      {123456789, 10'000'000, 12345678},
      {3'000'000, 3'000'000, 1'000'000},
      {1, 3, 333333},
      {std::numeric_limits<std::int64_t>::max(), 3'000'000, 3074457345618258602ull},
      {std::numeric_limits<std::int64_t>::max(), 1, kMax},
  };
  for (const Case& c : cases) EXPECT_EQ(micros_from_counter(c.counter, c.frequency), c.micros) << c.counter;
}

// Without a positive frequency, or when a reading is negative, time comes from the millisecond
// ticks: 1234 becomes 1234000 microseconds.
TEST(HostClock, FallsBackToTheTickCountWithoutAUsableCounter) {
  FakeWinApi api;
  api.ticks = 1234;
  api.counter = 50'000'000;
  for (std::optional<std::int64_t> f : {std::optional<std::int64_t>{}, std::optional<std::int64_t>{0},
                                        std::optional<std::int64_t>{-5}}) {
    api.frequency = f;
    EXPECT_EQ(HostClock(api).now_micros(), 1'234'000u);
  }
  api.frequency = 10'000'000;
  const HostClock clock(api);
  EXPECT_EQ(clock.now_micros(), 5'000'000u);
  api.counter = -1;
  EXPECT_EQ(clock.now_micros(), 1'234'000u);
  // Times 1000 this passes the 64-bit maximum, so the conversion has to stop there instead of
  // wrapping.
  api.ticks = std::numeric_limits<std::uint64_t>::max() / 999;
  EXPECT_EQ(clock.now_micros(), std::numeric_limits<std::uint64_t>::max());
  // The frequency is read once: a later change does not reach this clock.
  api.frequency = 0;
  api.counter = 20;
  // 20 counts at 10 MHz. Had the clock looked at the zero frequency, it would have fallen back to
  // the ticks, still near their limit, and given the maximum.
  EXPECT_EQ(clock.now_micros(), 2u);
}

}  // namespace
}  // namespace calmhand::host::testing
