// The hook procedure on a scripted WinApi: intervals, the precision-key poll,
// the jump rule, settle-or-swallow, the click debounce, containment and the
// self-test probe cadence.

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "road_fixture.hpp"

namespace calmhand::host::testing {
namespace {

// The engine step is a plain function pointer without captures, so the steps below report and take
// their settings through globals. The size of this vector also tells how often the engine was
// consulted.
std::vector<double> g_dts;
std::vector<std::uint16_t> g_flags;
// Added to the raw position, so a test can state the filter output as a distance from where the
// hand is.
engine::Point g_offset{0, 0};
engine::Point recording_step(engine::TremorEngine*, double x, double y, double dt, std::uint16_t flags) {
  g_dts.push_back(dt);
  g_flags.push_back(flags);
  return {x + g_offset.x, y + g_offset.y};
}
engine::Point throwing_step(engine::TremorEngine*, double, double, double, std::uint16_t) {
  throw std::runtime_error("engine failed");
}
FakeWinApi* g_api = nullptr;
std::int64_t g_step_cost_us = 0;
// Moves the fake clock while the engine call is running, so the cost appears to the hook as its
// own processing time. g_api must point at the fixture's api before this step is installed.
engine::Point slow_step(engine::TremorEngine*, double x, double y, double, std::uint16_t) {
  g_api->advance_us(g_step_cost_us);
  return {x, y};
}
engine::Point nan_step(engine::TremorEngine*, double, double, double, std::uint16_t) {
  return {std::numeric_limits<double>::quiet_NaN(), 0};
}

class HookProc : public RoadFixture {
 protected:
  // The globals outlive a single test, so leftovers from the one before must be wiped here.
  HookProc() {
    g_dts.clear();
    g_flags.clear();
    g_offset = {0, 0};
    road.engine_step = &recording_step;
  }
};

TEST_F(HookProc, IntervalTable) {
  arm();
  struct Case {
    std::int64_t gap_us;
    double dt;
    std::size_t bucket;
  };
  // Gaps below 100 microseconds are raised to 0.0001 s. A gap up to 100 ms is used as it is, but
  // one microsecond more is taken as a pause and replaced by the assumed 8 ms. The histogram still
  // counts the real gap, so 100001 lands in bucket 8 and not in bucket 6, where 8000 goes.
  const Case cases[] = {{99, 0.0001, 0}, {100, 0.0001, 0}, {8000, 0.008, 6}, {100000, 0.1, 8}, {100001, 0.008, 8}};
  api.advance_us(1'000'000);
  move_to({960, 540});
  ASSERT_EQ(g_dts.size(), 1u);
  EXPECT_EQ(g_dts[0], 0.008);  // the first real move: no interval yet
  with_state([](HookLoopState& s) { EXPECT_EQ(s.input_interval_hist.total(), 0u); });
  for (const Case& c : cases) {
    api.advance_us(c.gap_us);
    const std::uint64_t before = with_state([&](HookLoopState& s) { return s.input_interval_hist.counts[c.bucket]; });
    move_to({960, 540});
    EXPECT_DOUBLE_EQ(g_dts.back(), c.dt) << c.gap_us;
    with_state([&](HookLoopState& s) { EXPECT_EQ(s.input_interval_hist.counts[c.bucket], before + 1) << c.gap_us; });
  }
}

TEST_F(HookProc, WithoutAClockIntervalsComeFromEventTimes) {
  api.frequency = std::nullopt;
  api.ticks = 0;
  // The clock is built again so that it sees the missing frequency.
  clock = HostClock(api);
  arm();
  struct Case {
    std::uint32_t time;
    double dt;
  };
  // Event times are 32-bit milliseconds, so the difference must be taken unsigned: from 0xFFFFFFF5
  // to 0x00000003 is 14. The last row repeats its stamp after the 256 ms gap and gets 0.014 again,
  // so an implausible gap moves the remembered time but does not replace the last accepted
  // interval.
  const Case cases[] = {{0xFFFFFFF0u, 0.008},  // first event: the assumed interval
                        {0xFFFFFFF5u, 0.005},
                        {0xFFFFFFF5u, 0.005},  // same stamp: the last accepted interval
                        {0x00000003u, 0.014},  // wraps
                        {0x00000103u, 0.008},  // 256 ms: implausible, the fallback stays
                        {0x00000103u, 0.014}};
  for (const Case& c : cases) {
    move_to({960, 540}, c.time);
    EXPECT_DOUBLE_EQ(g_dts.back(), c.dt) << c.time;
  }
  with_state([](HookLoopState& s) { EXPECT_EQ(s.input_interval_hist.total(), 0u); });
}

TEST_F(HookProc, PrecisionKeyIsPolledEveryFourMilliseconds) {
  api.advance_us(1'000'000);
  move_to({960, 540});
  EXPECT_EQ(api.key_polls, 1);
  api.keys_down[kVkMenu] = true;
  // One microsecond short of the 4 ms period: the key is already down, but the hook must go on
  // using the old answer.
  api.advance_us(3999);
  move_to({960, 540});
  EXPECT_EQ(api.key_polls, 1);
  with_state([](HookLoopState& s) { EXPECT_FALSE(s.precision_hold); });
  api.advance_us(1);
  move_to({960, 540});
  EXPECT_EQ(api.key_polls, 2);
  with_state([](HookLoopState& s) { EXPECT_TRUE(s.precision_hold); });
}

TEST_F(HookProc, MenuHoldAndANoneKeyCode) {
  // Key code 0 means there is no key to poll. The hold set from the menu must still take effect
  // without a poll.
  with_state([](HookLoopState& s) {
    s.menu_hold = true;
    s.precision_key_code = 0;
  });
  api.advance_us(1'000'000);
  move_to({960, 540});
  EXPECT_EQ(api.key_polls, 0);
  with_state([](HookLoopState& s) { EXPECT_TRUE(s.precision_hold); });
}

TEST_F(HookProc, ArmedMoveIsSwallowedAndReplacedByASteadiedTarget) {
  arm();
  api.advance_us(1'000'000);
  EXPECT_EQ(move_to({970, 545}), 1);
  ASSERT_EQ(g_dts.size(), 1u);
  // The hook leaves the target in the mailbox; SendInput runs when the injector takes it. Until
  // this call nothing has been sent.
  ASSERT_TRUE(injector.take_and_send());
  ASSERT_EQ(api.sent.size(), 1u);
  const NormalisedTarget n = pixel_to_normalised(single_display(1920, 1080), {970, 545});
  EXPECT_EQ(api.sent[0].dx, n.nx);
  EXPECT_EQ(api.sent[0].dy, n.ny);
  with_state([](HookLoopState& s) {
    // No echo has been delivered, so the hook itself moved the cursor position to the pixel it
    // aimed at.
    EXPECT_EQ(s.cursor_px, (Point{970, 545}));
    EXPECT_EQ(s.injects_issued, 1u);
    EXPECT_TRUE(s.engaged);
    EXPECT_EQ(s.real_moves, 1u);
    EXPECT_EQ(s.processing_hist.total(), 1u);
  });
}

// The dead band is taken around the pixel the host aimed at: with a steady
// landing offset the cursor rests offset pixels from it, and sub-pixel
// jitter of the filter must not move it.
TEST_F(HookProc, OutputWithinEightTenthsOfAPixelIsSwallowedWithoutInjecting) {
  arm();
  struct Case {
    engine::Point filter;  // filter output less the raw position, pixels
    PixelOffset landing;   // where the last echo landed less where it was aimed
    bool injects;
  };
  const Case cases[] = {
      {{0.0, 0}, {0, 0}, false},    {{0.79, 0}, {0, 0}, false},    {{-0.79, 0}, {0, 0}, false},
      {{0.81, 0}, {0, 0}, true},    {{-0.81, 0}, {0, 0}, true},
      // A steady landing offset of 1 to 2 px on either axis.
      {{0.79, 0}, {1, 0}, false},   {{-0.79, 0}, {2, 0}, false},   {{0.5, 0.5}, {-1, 2}, false},
      {{0, -0.79}, {-2, -1}, false}, {{0.81, 0}, {1, 0}, true},    {{0, -0.81}, {0, 2}, true},
  };
  for (const Case& c : cases) {
    const Point aimed{960, 540};
    // The cursor is seen where the echo landed, not where the host aimed. With a landing offset of
    // 2 px, a dead band measured from the cursor would inject on every small jitter.
    const Point resting{aimed.x + c.landing.dx, aimed.y + c.landing.dy};
    with_state([&](HookLoopState& s) {
      s.last_echo_offset = c.landing;
      s.cursor_px = resting;
      // With the last point and the raw position both on the aimed pixel, the move below has zero
      // length. The distance between filter output and aimed pixel is then g_offset alone.
      s.last_point = normalise(s.geometry, aimed);
      s.virtual_raw = s.last_point;
    });
    (void)injector.mailbox().try_take();
    g_offset = c.filter;
    // The counter runs on across the rows, so each row compares the difference.
    const std::uint64_t issued = with_state([](HookLoopState& s) { return s.injects_issued; });
    const std::string what = "filter " + std::to_string(c.filter.x) + "," + std::to_string(c.filter.y) +
                             " landing " + std::to_string(c.landing.dx) + "," + std::to_string(c.landing.dy);
    EXPECT_EQ(move_to(aimed), 1) << what;
    // An output past the band is rounded to the next whole pixel. With a filter offset of 0.81 and
    // a landing offset of 1, the target is pixel 961 and the cursor is expected at 962, one beyond
    // its resting place at 961.
    const Point step{c.filter.x > 0.8 ? 1 : (c.filter.x < -0.8 ? -1 : 0),
                     c.filter.y > 0.8 ? 1 : (c.filter.y < -0.8 ? -1 : 0)};
    with_state([&](HookLoopState& s) {
      EXPECT_EQ(s.injects_issued - issued, c.injects ? 1u : 0u) << what;
      EXPECT_EQ(s.cursor_px.x, resting.x + step.x) << what;
      EXPECT_EQ(s.cursor_px.y, resting.y + step.y) << what;
    });
  }
}

class HookProcWide : public RoadFixture {
 protected:
  // One normalised unit per pixel horizontally.
  HookProcWide() : RoadFixture(single_display(65535, 1000), {20000, 500}) { road.engine_step = &recording_step; }
};

TEST_F(HookProcWide, JumpRule) {
  arm();
  g_dts.clear();
  // The limit lies between 6553 and 6554 units, about a tenth of the 65535 range. A longer move
  // counts as a jump and is not sent through the engine.
  EXPECT_EQ(move_to({20000 + 6553, 500}), 1);  // steadied
  EXPECT_EQ(g_dts.size(), 1u);
  (void)injector.mailbox().try_take();
  // Puts the starting point back, so that the second move is measured from 20000 again and not
  // from where the first one ended.
  with_state([](HookLoopState& s) { s.last_point = normalise(s.geometry, {20000, 500}); });
  EXPECT_EQ(move_to({20000 + 6554, 500}), 0);  // passes unchanged and re-seeds
  EXPECT_EQ(g_dts.size(), 1u);
  with_state([](HookLoopState& s) {
    EXPECT_EQ(s.cursor_px, (Point{26554, 500}));
    EXPECT_EQ(s.virtual_raw, normalise(s.geometry, {26554, 500}));
    EXPECT_FALSE(s.engaged);
  });
}

TEST_F(HookProc, UnsteadiedMovesPassAndTheFirstOneAfterASteadiedStretchResetsOnce) {
  arm();
  api.advance_us(1'000'000);
  move_to({961, 540});
  with_state([](HookLoopState& s) {
    EXPECT_TRUE(s.engaged);
    s.enabled = false;
  });
  EXPECT_EQ(move_to({965, 540}), 0);
  with_state([](HookLoopState& s) {
    EXPECT_FALSE(s.engaged);
    EXPECT_FALSE(s.engine_reset_requested);  // done at the end of the call
    EXPECT_EQ(s.cursor_px, (Point{965, 540}));
  });
  EXPECT_EQ(move_to({966, 540}), 0);
  // Still the one call from the steadied move: moves that pass while the host is switched off do
  // not reach the engine.
  EXPECT_EQ(g_dts.size(), 1u);
}

TEST_F(HookProc, ClickBurst) {
  arm();
  struct Step {
    std::uint64_t tick;
    std::uint32_t message;
    LResult result;  // 1 swallowed, 0 passed
  };
  // A press is swallowed when it comes less than 65 ms after the last accepted release, and its
  // release goes with it. The press at 1070 passes because it is 70 ms after the accepted release
  // at 1000; the swallowed release at 1050 does not count. The press at 1264 is 64 ms after 1200
  // and is swallowed.
  const Step steps[] = {
      {900, msg::kLButtonDown, 0},   {1000, msg::kLButtonUp, 0},   {1040, msg::kLButtonDown, 1},
      {1050, msg::kLButtonUp, 1},    {1070, msg::kLButtonDown, 0}, {1080, msg::kLButtonUp, 0},
      {1145, msg::kLButtonDown, 0},  // exactly 65.0 ms after the accepted release
      {1200, msg::kLButtonUp, 0},    {1264, msg::kLButtonDown, 1}, {1300, msg::kLButtonUp, 1},
      {1310, msg::kLButtonDown, 0},  // 110 ms after the last accepted release
  };
  for (const Step& st : steps) {
    api.ticks = st.tick;
    EXPECT_EQ(button(st.message), st.result) << st.tick;
  }
  with_state([](HookLoopState& s) {
    EXPECT_EQ(s.buttons_down, 1u);
    EXPECT_TRUE(s.left_down);
    // The release at 1300 belonged to a swallowed press and must not move this time, or a bouncing
    // switch could lock out clicks for longer and longer.
    EXPECT_EQ(s.last_left_release_ms, 1200.0);
  });
}

// The engine steadies a press of any button: it is told a button is held
// from the press to its release, and only then.
TEST_F(HookProc, EngineSeesEachButtonHeldFromPressToRelease) {
  arm();
  struct Case {
    const char* button;
    std::uint32_t down;
    std::uint32_t up;
  };
  const Case cases[] = {{"left", msg::kLButtonDown, msg::kLButtonUp},
                        {"right", msg::kRButtonDown, msg::kRButtonUp},
                        {"middle", msg::kMButtonDown, msg::kMButtonUp}};
  api.advance_us(1'000'000);
  for (const Case& c : cases) {
    g_flags.clear();
    api.advance_us(8000);
    move_to({960, 540});
    EXPECT_EQ(button(c.down), 0) << c.button;
    api.advance_us(8000);
    move_to({960, 540});
    EXPECT_EQ(button(c.up), 0) << c.button;
    api.advance_us(8000);
    move_to({960, 540});
    // The same single flag stands for each button; the engine is not told which one is held. The
    // final 0 shows that the release clears it again.
    EXPECT_EQ(g_flags, (std::vector<std::uint16_t>{0, engine::kFlagButtonDown, 0})) << c.button;
  }
}

TEST_F(HookProc, ClicksPassWhenNotSteadying) {
  // Confirming, off, or holding precision: never swallowed.
  const auto burst = [&] {
    api.ticks = 1000;
    button(msg::kLButtonDown);
    button(msg::kLButtonUp);
    // A press 10 ms after the release lies well within the 65 ms window, so a steadying host would
    // swallow it. The burst returns the result of that second press.
    api.ticks = 1010;
    return button(msg::kLButtonDown);
  };
  EXPECT_EQ(burst(), 0);
  arm();
  with_state([](HookLoopState& s) { s.enabled = false; });
  EXPECT_EQ(burst(), 0);
  with_state([](HookLoopState& s) {
    s.enabled = true;
    s.precision_hold = true;
  });
  EXPECT_EQ(burst(), 0);
}

TEST_F(HookProc, RightAndMiddleButtonsOnlyTrackTheirBits) {
  arm();
  EXPECT_EQ(button(msg::kRButtonDown), 0);
  EXPECT_EQ(button(msg::kMButtonDown), 0);
  // The left button has bit 1, right bit 2 and middle bit 4, so right and middle together give 6.
  with_state([](HookLoopState& s) { EXPECT_EQ(s.buttons_down, 6u); });
  api.ticks = 1001;
  EXPECT_EQ(button(msg::kRButtonUp), 0);
  // Pressed again at the same tick as its release and still passed: the debounce applies to the
  // left button alone.
  EXPECT_EQ(button(msg::kRButtonDown), 0);
  EXPECT_EQ(button(msg::kMButtonUp), 0);
  with_state([](HookLoopState& s) {
    EXPECT_EQ(s.buttons_down, 2u);
    EXPECT_EQ(s.last_real_event_tick, 1001u);
  });
}

TEST_F(HookProc, OtherMessagesAndNegativeCodesLeaveTheStateAlone) {
  const std::uint32_t messages[] = {msg::kMouseWheel, msg::kMouseHWheel, msg::kXButtonDown, msg::kXButtonUp,
                                    msg::kLButtonDblClk};
  for (std::uint32_t m : messages) EXPECT_EQ(button(m), 0);
  // Windows requires a hook to hand on a negative code without processing it, even when the
  // message looks like a move.
  EXPECT_EQ(mouse_hook_proc(road, -1, msg::kMouseMove, MouseHookEvent{{5, 5}, 0, 0, 0, 0}), 0);
  // Not even the tick count was read, so these events were turned away before any bookkeeping.
  EXPECT_EQ(api.tick_reads, 0);
  with_state([](HookLoopState& s) { EXPECT_EQ(s.real_moves, 0u); });
}

TEST_F(HookProc, ATakenOrEmptyCellPassesTheEventUntouched) {
  arm();
  {
    // Stands in for a hook call that arrives while the state is in use. The hook must let the
    // event pass rather than wait or touch the state. The borrow ends with this scope, before
    // with_state needs the cell.
    auto held = loop_state_cell().try_borrow();
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(move_to({970, 540}), 0);
    EXPECT_EQ(button(msg::kLButtonDown), 0);
  }
  with_state([](HookLoopState& s) {
    EXPECT_EQ(s.real_moves, 0u);
    EXPECT_EQ(s.buttons_down, 0u);
  });
  // Here the cell is truly empty, not just borrowed. The state is put back below so that it can be
  // inspected.
  auto kept = loop_state_cell().take();
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(move_to({970, 540}), 0);
  mark_hook_fault();  // nothing to mark
  ASSERT_TRUE(loop_state_cell().put(std::move(*kept)).has_value());
  with_state([](HookLoopState& s) { EXPECT_FALSE(s.filter_fault); });
}

TEST_F(HookProc, AThrowingEnginePassesTheEventAndMarksTheFault) {
  arm();
  road.engine_step = &throwing_step;
  EXPECT_EQ(move_to({970, 540}), 0);
  // The exception must not leave the state borrowed, or each later event would find the cell taken
  // and pass unprocessed.
  EXPECT_FALSE(loop_state_cell().borrowed());
  with_state([](HookLoopState& s) {
    EXPECT_TRUE(s.filter_fault);
    EXPECT_EQ(s.mode, HostMode::armed);  // the control tick disarms
  });
}

TEST_F(HookProc, AnUnusableEngineOutputDisarmsWithFilterFault) {
  arm();
  road.engine_step = &nan_step;
  EXPECT_EQ(move_to({970, 540}), 0);
  with_state([](HookLoopState& s) {
    EXPECT_EQ(s.mode, HostMode::disarmed_filter_fault);
    EXPECT_FALSE(s.may_arm);
    EXPECT_EQ(s.cursor_px, (Point{970, 540}));
    EXPECT_EQ(s.injects_issued, 0u);
  });
  // Stays disarmed: further moves pass, echoes never re-arm it.
  road.engine_step = &recording_step;
  EXPECT_EQ(move_to({975, 540}), 0);
  with_state([](HookLoopState& s) {
    // Three echoes are queued and then arrive exactly where they were expected. Even this run of
    // good echoes must not lift the fault.
    for (std::uint16_t q = 0; q < 3; ++q) {
      push_pending_echo(s, {1, 1, q});
    }
  });
  for (std::uint16_t q = 0; q < 3; ++q) echo_at(q, {1, 1});
  move_to({976, 540});
  with_state([](HookLoopState& s) { EXPECT_EQ(s.mode, HostMode::disarmed_filter_fault); });
}

TEST_F(HookProc, ARefusedInjectionPassesTheMoveAndAsksForAnEngineReset) {
  arm();
  // A failure reported by the injector beforehand makes the hook's next injection attempt fail.
  // The hook then lets the real move through, so the cursor still follows the hand, and takes the
  // raw pixel as the cursor position.
  injector.counters().send_input_failed.store(true);
  EXPECT_EQ(move_to({980, 540}), 0);
  with_state([](HookLoopState& s) {
    EXPECT_EQ(s.send_failure_streak, 1u);
    EXPECT_FALSE(s.engaged);
    EXPECT_EQ(s.cursor_px, (Point{980, 540}));
  });
}

TEST_F(HookProc, ConfirmingProbeCadence) {
  api.advance_us(1'000'000);
  std::vector<int> probes;
  for (int i = 1; i <= 9; ++i) {
    const std::uint64_t before = with_state([](HookLoopState& s) { return s.injects_issued; });
    EXPECT_EQ(move_to({960 + i, 540}), 0);  // confirming: real input passes
    (void)injector.mailbox().try_take();
    if (with_state([](HookLoopState& s) { return s.injects_issued; }) > before) probes.push_back(i);
  }
  // The first move probes at once, then every fourth one. Nothing is steadied while confirming, so
  // the engine is not called.
  EXPECT_EQ(probes, (std::vector<int>{1, 5, 9}));
  EXPECT_TRUE(g_dts.empty());

  with_state([](HookLoopState& s) {
    // After many attempts the probes become rare. The first move below brings the count to 63 and
    // sends nothing; the second reaches 64 and probes.
    s.probe_attempts = 7;  // cadence 64
    s.moves_since_probe = 62;
  });
  const std::uint64_t before = with_state([](HookLoopState& s) { return s.injects_issued; });
  move_to({970, 540});
  EXPECT_EQ(with_state([](HookLoopState& s) { return s.injects_issued; }), before);
  move_to({971, 540});
  EXPECT_EQ(with_state([](HookLoopState& s) { return s.injects_issued; }), before + 1);
}

TEST_F(HookProc, ProbeAlternatesSidesAndAimsAtANeighbour) {
  api.advance_us(1'000'000);
  move_to({100, 100});
  auto first = injector.mailbox().try_take();
  ASSERT_TRUE(first.has_value());
  const NormalisedTarget left = pixel_to_normalised(single_display(1920, 1080), {99, 100});
  EXPECT_EQ(first->nx, left.nx);
  EXPECT_EQ(first->ny, left.ny);
  EXPECT_EQ(first->seq, 0u);
  with_state([](HookLoopState& s) {
    EXPECT_TRUE(s.probe_side);
    EXPECT_EQ(s.moves_since_probe, 0u);
    // Makes the next probe due at once, without sending four moves first.
    s.moves_since_probe = 4;
  });
  move_to({100, 100});
  auto second = injector.mailbox().try_take();
  ASSERT_TRUE(second.has_value());
  // The second probe aims one pixel to the right, at 101, where the first aimed at 99. Aiming at a
  // neighbour and changing sides keeps probes from pushing the cursor steadily one way.
  EXPECT_EQ(second->nx, pixel_to_normalised(single_display(1920, 1080), {101, 100}).nx);
}

TEST_F(HookProc, TheArmingMoveIsSteadied) {
  with_state([](HookLoopState& s) {
    s.echo_confirmed = true;
    s.moves_since_probe = 0;
  });
  api.advance_us(1'000'000);
  // Confirmation is already in place but the mode is not yet armed. The hook has to switch the
  // mode before it decides about this move, otherwise the result would be 0.
  EXPECT_EQ(move_to({970, 540}), 1);
  with_state([](HookLoopState& s) {
    EXPECT_EQ(s.mode, HostMode::armed);
    EXPECT_TRUE(s.events_flowing);
  });
}

TEST_F(HookProc, EchoesPassAndAddNothingToTheRealMoveFigures) {
  arm();
  // No echo with this sequence number is pending, yet the event is still counted as an echo and
  // passed on.
  EXPECT_EQ(echo_at(3, {10, 10}), 0);
  with_state([](HookLoopState& s) {
    EXPECT_EQ(s.echoes_seen, 1u);
    EXPECT_EQ(s.real_moves, 0u);
    EXPECT_EQ(s.processing_hist.total(), 0u);
    EXPECT_EQ(s.last_event_tick, 1000u);
  });
}

TEST_F(HookProc, ProcessingTimeAndSlowFrames) {
  arm();
  g_api = &api;
  road.engine_step = &slow_step;
  struct Case {
    std::int64_t cost_us;
    std::size_t bucket;
    std::uint64_t slow;
  };
  // A frame is slow above 5000 microseconds, so 5000 itself is not counted and 5001 is. The slow
  // column is a running total, which is why the last row expects 2.
  const Case cases[] = {{125, 0, 0}, {4999, 5, 0}, {5000, 5, 0}, {5001, 6, 1}, {30000, 8, 2}};
  for (const Case& c : cases) {
    g_step_cost_us = c.cost_us;
    api.advance_us(8000);
    const std::uint64_t before = with_state([&](HookLoopState& s) { return s.processing_hist.counts[c.bucket]; });
    move_to({960, 540});
    with_state([&](HookLoopState& s) {
      EXPECT_EQ(s.processing_hist.counts[c.bucket], before + 1) << c.cost_us;
      EXPECT_EQ(s.slow_frames, c.slow) << c.cost_us;
    });
  }
}

TEST_F(HookProc, RawPositionStopsSixteenPixelsBeyondTheDesktop) {
  arm();
  // One pixel is 65535 / 1920 units, and 16 of them make 1048560 / 1920 = 546.125.
  const double n = 1048560.0 / 1920.0;  // 16 px in normalised units
  with_state([&](HookLoopState& s) {
    // Starts one unit short of the limit. The move below is 10 px to the right, about 341 units,
    // and would go far past it without the stop.
    s.virtual_raw = {65535.0 + n - 1.0, 100.0};
    s.last_point = normalise(s.geometry, {1900, 540});
    s.cursor_px = {1919, 3};
  });
  move_to({1910, 540});
  with_state([&](HookLoopState& s) {
    EXPECT_DOUBLE_EQ(s.virtual_raw.x, 65535.0 + n);
    // The raw point fed to the engine lies beyond the edge, the target on it.
    EXPECT_EQ(s.cursor_px.x, 1919);
  });
}

}  // namespace
}  // namespace calmhand::host::testing
