#include <gtest/gtest.h>

#include "calmhand/platform-windows/snapshot_builder.hpp"

namespace calmhand::host {
namespace {

HookLoopState armed_and_moving() {
  HookLoopState s;
  s.mode = HostMode::armed;
  s.events_flowing = true;
  s.enabled = true;
  s.steadiness.energy_updates = 100;
  s.steadiness.raw_tremor_energy = 1.0;
  s.steadiness.filtered_tremor_energy = 0.1;
  s.steadiness.raw_intent_energy = 1.0;
  s.steadiness.filtered_intent_energy = 1.0;
  s.steadiness.last_sample_ms = 10'000;
  return s;
}

SnapshotInputs at(std::uint64_t now_ms) {
  SnapshotInputs in;
  in.now_ms = now_ms;
  return in;
}

TEST(SnapshotOf, FiguresWhileArmedAndMoving) {
  HookLoopState s = armed_and_moving();
  const HostSnapshot snap = snapshot_of(s, at(11'200));
  ASSERT_TRUE(snap.tremor_drop_db.has_value());
  EXPECT_NEAR(*snap.tremor_drop_db, 10.0, 1e-9);
  EXPECT_NEAR(snap.steadiness_pct, 90.0, 1e-9);
  EXPECT_TRUE(snap.proves_steadiness);
  EXPECT_TRUE(snap.armed);
  EXPECT_FALSE(snap.disarmed_reason.has_value());
  EXPECT_EQ(s.steadiness.energy_updates, 100u);  // kept for the next snapshot
}

// Figures need an armed host with steadying on, no precision hold and a
// steadied sample less than 1201 ms old; otherwise they vanish and the
// statistics start again from nothing.
TEST(SnapshotOf, FiguresVanishAndStatisticsClear) {
  struct Case {
    const char* what;
    void (*change)(HookLoopState&);
    std::uint64_t now_ms;
  };
  const Case cases[] = {
      {"stale at 1201 ms", [](HookLoopState&) {}, 11'201},
      {"precision hold", [](HookLoopState& s) { s.precision_hold = true; }, 10'100},
      {"steadying off", [](HookLoopState& s) { s.enabled = false; }, 10'100},
      {"confirming", [](HookLoopState& s) { s.mode = HostMode::confirming; }, 10'100},
      {"no events yet", [](HookLoopState& s) { s.events_flowing = false; }, 10'100},
      {"disarmed", [](HookLoopState& s) { s.mode = HostMode::disarmed_echo_gate; }, 10'100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HookLoopState s = armed_and_moving();
    c.change(s);
    const HostSnapshot snap = snapshot_of(s, at(c.now_ms));
    EXPECT_FALSE(snap.tremor_drop_db.has_value());
    EXPECT_FALSE(snap.intent_gain.has_value());
    EXPECT_EQ(snap.steadiness_pct, 0.0);
    EXPECT_FALSE(snap.proves_steadiness);
    EXPECT_EQ(s.steadiness, SteadinessStats{});
  }
}

TEST(SnapshotOf, ModeNamesAndArmedFlag) {
  HookLoopState s;
  s.mode = HostMode::disarmed_echo_gate;
  s.events_flowing = true;
  HostSnapshot snap = snapshot_of(s, {});
  EXPECT_EQ(snap.disarmed_reason, std::optional<std::string_view>("echo-gate"));
  EXPECT_FALSE(snap.armed);
  s.mode = HostMode::confirming;
  snap = snapshot_of(s, {});
  EXPECT_FALSE(snap.disarmed_reason.has_value());
  EXPECT_FALSE(snap.armed);
  s.mode = HostMode::armed;
  s.events_flowing = false;
  EXPECT_FALSE(snapshot_of(s, {}).armed);
}

TEST(SnapshotOf, QueueCountersKeepTheirMaxima) {
  HookLoopState s;
  SnapshotInputs in;
  in.queue_stats = std::pair<std::uint32_t, std::uint64_t>{7, 40};
  EXPECT_EQ(snapshot_of(s, in).queue_high_water, 7u);
  in.queue_stats = std::pair<std::uint32_t, std::uint64_t>{3, 12};
  const HostSnapshot snap = snapshot_of(s, in);
  EXPECT_EQ(snap.queue_high_water, 7u);
  EXPECT_EQ(snap.dropped_observations, 40u);
}

TEST(SnapshotOf, CopiesCountersHistogramsAndInputs) {
  HookLoopState s;
  s.echo_mismatches = 3;
  s.echo_starvations = 4;
  s.suspensions = 5;
  s.send_input_suspensions = 6;
  s.injects_issued = 7;
  s.echoes_seen = 8;
  s.real_moves = 9;
  s.slow_frames = 10;
  s.inject_drops_max = 11;
  s.inject_high_water_max = 2;
  s.preset = 6;
  s.precision_hold = true;
  s.input_interval_hist.add(126);
  s.processing_hist.add(20'001);
  s.echo_latency_hist.add(125);
  SnapshotInputs in;
  in.tray_state = kTrayPaused;
  in.quit_hotkey = "Ctrl+Alt+M";
  in.pause_hotkey = "Ctrl+Alt+P";
  in.send_input_failures = 12;
  in.send_input_last_error = 5;
  const HostSnapshot snap = snapshot_of(s, in);
  EXPECT_EQ(snap.echo_mismatches, 3u);
  EXPECT_EQ(snap.echo_starvations, 4u);
  EXPECT_EQ(snap.suspensions, 5u);
  EXPECT_EQ(snap.send_input_suspensions, 6u);
  EXPECT_EQ(snap.injects_issued, 7u);
  EXPECT_EQ(snap.echoes_seen, 8u);
  EXPECT_EQ(snap.real_moves, 9u);
  EXPECT_EQ(snap.frames_over_5ms, 10u);
  EXPECT_EQ(snap.inject_queue_drops, 11u);
  EXPECT_EQ(snap.inject_queue_high_water, 2u);
  EXPECT_EQ(snap.send_input_failures, 12u);
  EXPECT_EQ(snap.send_input_last_error, 5u);
  EXPECT_EQ(snap.preset, 6);
  EXPECT_TRUE(snap.precision);
  EXPECT_EQ(snap.tray_state, kTrayPaused);
  EXPECT_EQ(snap.quit_hotkey, std::optional<std::string_view>("Ctrl+Alt+M"));
  EXPECT_EQ(snap.input_interval_us.counts[1], 1u);
  EXPECT_EQ(snap.processing_us.counts[8], 1u);
  EXPECT_EQ(snap.echo_us.counts[0], 1u);
  EXPECT_EQ(snap.echo_us.bounds_us, kSnapshotHistogramBoundsUs);
}

}  // namespace
}  // namespace calmhand::host
