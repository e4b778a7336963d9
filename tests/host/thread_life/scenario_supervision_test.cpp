// The control tick on the simulated desktop: disarming and the hook's
// back-off, the liveness probe (and the idle machine it must leave alone),
// injection failures, display changes, the clip and the periodic counters.

#include <algorithm>
#include <functional>

#include "host_fixture.hpp"

#include "calmhand/platform-windows/echo_gate.hpp"

namespace calmhand::host::testing {
namespace {

class Supervision : public HostScenario {
 protected:
  void SetUp() override {
    register_observer();
    start();
  }
  // Runs in control ticks until `event` is logged (after the lines already
  // there); the tick count then, or none within `budget_ms`.
  std::optional<std::uint64_t> run_until_logged(const std::string& event, std::uint64_t budget_ms) {
    const std::size_t from = diag_events().size();
    for (std::uint64_t spent = 0; spent <= budget_ms; spent += 250) {
      const auto lines = diag_events_from(from);
      if (std::find(lines.begin(), lines.end(), event) != lines.end()) return sim.tick_count64();
      run_ms(250);
    }
    return std::nullopt;
  }
  // Input the hook did not see, as after a hook that missed events: the
  // cursor stands elsewhere and the system's last input is newer.
  Point input_past_the_hook() {
    const Point c = sim.cursor();
    const Point moved{c.x > 100 ? c.x - 2 : c.x + 2, c.y};
    sim.place_cursor(moved);
    sim.set_last_input_tick(static_cast<std::uint32_t>(sim.tick_count64()));
    return moved;
  }
  std::size_t probes_sent() {
    std::size_t n = 0;
    for (const auto& s : sim.sent_inputs()) {
      if (own_event_sequence(s.input.extra_info) == std::optional<std::uint16_t>(kProbeSequence)) ++n;
    }
    return n;
  }
};

TEST_F(Supervision, EchoMismatchesDisarmThenTheHookComesBackAfterBackOff) {
  ASSERT_TRUE(arm_with_moves());
  // Every injected move now lands 5 px off.
  sim.set_send_input_behaviour({sim::SendInputFault::displace, 0, 0, Point{5, 0}});
  for (int i = 0; i < 40 && mode() != HostMode::disarmed_echo_gate; ++i) move(3, 0);
  ASSERT_EQ(mode(), HostMode::disarmed_echo_gate);
  sim.set_send_input_behaviour({});
  const std::size_t from = diag_events().size();
  run_ms(250);
  const auto lines = diag_events_from(from);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "hook-removed"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "disarmed:echo-gate"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "echo-mismatch:8"), lines.end());
  EXPECT_FALSE(host->hook_installed());
  ASSERT_NE(last_status(), nullptr);
  EXPECT_EQ(last_status()->disarmed_reason, std::optional<std::string_view>("echo-gate"));
  EXPECT_EQ(host->tray_state_shown(), kTrayCantConfirm);
  // Meanwhile the mouse is an ordinary mouse.
  const Point before = sim.cursor();
  move(7, 0);
  EXPECT_EQ(sim.cursor().x, before.x + 7);

  // 30 s, then (failing) 60 s, 120 s, 300 s and 300 s again.
  const std::uint64_t removed_at = sim.tick_count64();
  sim.fail_hook_installs(4);
  std::uint64_t last = removed_at;
  const std::uint64_t ladder[] = {30'000, 60'000, 120'000, 300'000};
  for (std::uint64_t delay : ladder) {
    const auto at = run_until_logged("hook-reinstall-failed:auto", delay + 500);
    ASSERT_TRUE(at.has_value()) << delay;
    EXPECT_NEAR(static_cast<double>(*at - last), static_cast<double>(delay), 500.0);
    last = *at;
  }
  const auto installed = run_until_logged("hook-installed", 300'500);
  ASSERT_TRUE(installed.has_value());
  EXPECT_NEAR(static_cast<double>(*installed - last), 300'000.0, 500.0);
  EXPECT_TRUE(logged("self-test-restarted:auto"));
  EXPECT_EQ(mode(), HostMode::confirming);
  EXPECT_TRUE(host->hook_installed());
}

TEST_F(Supervision, SameReasonIsLoggedAgainAfterAnAutomaticReinstall) {
  {
    auto s = loop_state();
    disarm(*s, HostMode::disarmed_echo_gate);
  }
  ASSERT_TRUE(run_until_logged("hook-installed", 31'000));
  run_ms(250);  // confirming: the last mode text is forgotten
  {
    auto s = loop_state();
    disarm(*s, HostMode::disarmed_echo_gate);
  }
  run_ms(250);
  EXPECT_EQ(count_logged("disarmed:echo-gate"), 2u);
}

TEST_F(Supervision, FilterFaultDisarmsAtTheNextTick) {
  ASSERT_TRUE(arm_with_moves());
  loop_state()->filter_fault = true;
  run_ms(250);
  EXPECT_EQ(mode(), HostMode::disarmed_filter_fault);
  EXPECT_FALSE(loop_state()->filter_fault);
  EXPECT_TRUE(logged("disarmed:filter-fault"));
  EXPECT_FALSE(host->hook_installed());
}

TEST_F(Supervision, RepeatedSendInputFailuresSuspendIntoAFreshSelfTest) {
  ASSERT_TRUE(arm_with_moves());
  sim.set_send_input_behaviour({sim::SendInputFault::fail, kErrorAccessDenied, 0, {}});
  for (int i = 0; i < 60; ++i) move(3, 0);
  run_ms(250);
  sim.set_send_input_behaviour({});
  const HostSnapshot* s = last_status();
  ASSERT_NE(s, nullptr);
  EXPECT_GT(s->send_input_failures, 0u);
  EXPECT_EQ(s->send_input_last_error, kErrorAccessDenied);
  EXPECT_GE(s->suspensions, 1u);
  EXPECT_TRUE(logged("suspended:" + std::to_string(s->suspensions)));
  bool failure_line = false;
  for (const std::string& e : diag_events()) failure_line |= e.rfind("sendinput-failed:err=5,total=", 0) == 0;
  EXPECT_TRUE(failure_line);
  // The host recovers on its own once injection works again.
  EXPECT_TRUE(arm_with_moves());
}

// Failures counted by the control tick add up across ticks: 10 and then 6
// trip the streak.
// Failures counted while the host is disarmed do not count towards a
// streak: a later self-test must not start with a trip waiting for it.
TEST_F(Supervision, FailuresWhileDisarmedDoNotCount) {
  ASSERT_TRUE(arm_with_moves());
  loop_state()->filter_fault = true;
  run_ms(250);
  ASSERT_EQ(mode(), HostMode::disarmed_filter_fault);
  injector.counters().send_input_failures += 40;
  run_ms(1'000);
  EXPECT_EQ(loop_state()->send_failure_streak, 0u);
  EXPECT_EQ(loop_state()->send_input_suspensions, 0u);
  EXPECT_FALSE(logged("suspended:1"));
}

// Armed with events flowing for minutes: "armed" is written once, not at
// every tick (the log keeps only 256 lines).
TEST_F(Supervision, ArmedIsLoggedOnceWhileItLasts) {
  ASSERT_TRUE(arm_with_moves());
  for (int i = 0; i < 4 * 120; ++i) move(i % 2 == 0 ? 2 : -2, 0, 250);
  EXPECT_EQ(mode(), HostMode::armed);
  EXPECT_EQ(count_logged("armed"), 1u);
}

TEST_F(Supervision, FailureStreakTripsAcrossTicks) {
  ASSERT_TRUE(arm_with_moves());
  const std::uint64_t restarts = loop_state()->suspensions;
  injector.counters().send_input_failures.fetch_add(10);
  run_ms(250);
  EXPECT_EQ(loop_state()->suspensions, restarts);
  EXPECT_EQ(loop_state()->send_failure_streak, 10u);
  injector.counters().send_input_failures.fetch_add(6);
  run_ms(250);
  EXPECT_EQ(loop_state()->suspensions, restarts + 1);
  EXPECT_EQ(loop_state()->send_input_suspensions, 1u);
  EXPECT_EQ(loop_state()->send_failure_streak, 0u);
  EXPECT_EQ(mode(), HostMode::confirming);
  EXPECT_TRUE(logged("sendinput-failed:err=0,total=16"));
}

// A hook that Windows dropped while the user keeps working: the system sees
// input the hook never reports, so the probe goes out, nothing answers, and
// the hook is installed again.
TEST_F(Supervision, SilentHookWhileInUseIsProbedAndRehooked) {
  ASSERT_TRUE(arm_with_moves());
  sim.remove_hooks_silently();
  const std::size_t from = diag_events().size();
  for (int i = 0; i < 320 && probes_sent() == 0; ++i) move(i % 2 == 0 ? 2 : -2, 0, 100);
  ASSERT_EQ(probes_sent(), 2u);  // one call, two moves
  run_ms(1'250);
  const auto lines = diag_events_from(from);
  const std::vector<std::string> expected = {"hook-removed", "hook-rehooked", "self-test-restarted:rehook"};
  auto it = std::search(lines.begin(), lines.end(), expected.begin(), expected.end());
  EXPECT_NE(it, lines.end());
  EXPECT_EQ(sim.live_hook_count(), 1u);
  EXPECT_EQ(mode(), HostMode::confirming);
  EXPECT_TRUE(arm_with_moves());
}

// The user walked away: nothing is injected, so the screen saver, display
// power-off and the inactivity lock can start.
TEST_F(Supervision, IdleMachineIsNeverProbed) {
  ASSERT_TRUE(arm_with_moves());
  sim.clear_records();
  run_ms(10 * 60'000);
  EXPECT_EQ(probes_sent(), 0u);
  EXPECT_TRUE(sim.sent_inputs().empty());
  EXPECT_FALSE(logged("hook-rehooked"));
  EXPECT_EQ(mode(), HostMode::armed);
}

// Typing with a live hook: the system's last input follows the keyboard,
// but the cursor stands where the hook last saw it, so nothing is probed
// (a probe would nudge the cursor and bring back a pointer hidden while
// typing). The same typing after the hook died and the mouse moved past it
// is probed and the hook comes back.
TEST_F(Supervision, KeyboardOnlyUseIsNotProbedADeadHookIs) {
  ASSERT_TRUE(arm_with_moves());
  sim.clear_records();
  for (int i = 0; i < 4 * 120; ++i) {  // two minutes of typing
    sim.type_key(kVkP);
    run_ms(250);
  }
  EXPECT_EQ(probes_sent(), 0u);
  EXPECT_FALSE(logged("hook-rehooked"));

  sim.remove_hooks_silently();
  sim.move_mouse(5, 0);  // applied without a hook: the host never sees it
  sim.settle();
  for (int i = 0; i < 4 * 35 && !logged("hook-rehooked"); ++i) {
    sim.type_key(kVkP);
    run_ms(250);
  }
  EXPECT_EQ(probes_sent(), 2u);
  EXPECT_TRUE(logged("hook-rehooked"));
}

// A probe that is answered: the echoes reach the live hook, cancel the
// probe, and the cursor is back where it was.
TEST_F(Supervision, AnsweredProbeCancelsAndReturnsTheCursor) {
  ASSERT_TRUE(arm_with_moves());
  run_ms(1'000);
  run_ms(31'000);
  EXPECT_EQ(probes_sent(), 0u);
  const Point before = input_past_the_hook();
  run_ms(250);
  EXPECT_EQ(probes_sent(), 2u);
  run_ms(1'500);
  EXPECT_EQ(sim.cursor(), before);
  EXPECT_FALSE(logged("hook-rehooked"));
  sim.set_last_input_tick(std::nullopt);
}

// Injections that land a little off (within the echo gate's tolerance): the
// probe's return move is corrected by the learnt offset, so the cursor ends
// exactly where it was, whichever way the offset points, and probe after
// probe (what one probe learns must not push the next one off).
class ProbeLanding : public Supervision, public ::testing::WithParamInterface<Point> {};

TEST_P(ProbeLanding, CursorEndsWhereItWas) {
  sim.set_send_input_behaviour({sim::SendInputFault::displace, 0, 0, GetParam()});
  ASSERT_TRUE(arm_with_moves());
  sim.clear_records();
  for (std::size_t probe = 1; probe <= 3; ++probe) {
    run_ms(31'000);
    const Point before = input_past_the_hook();
    run_ms(250);
    ASSERT_EQ(probes_sent(), 2 * probe);
    run_ms(500);
    EXPECT_EQ(sim.cursor(), before) << "probe " << probe;
  }
  EXPECT_FALSE(logged("hook-rehooked"));
}

INSTANTIATE_TEST_SUITE_P(Offsets, ProbeLanding,
                         ::testing::Values(Point{0, 0}, Point{2, 0}, Point{-2, 1}, Point{1, -2}, Point{0, 2}));

// What keeps the watchdog from probing: the host is not watching while
// steadying is off, the precision hold is on or the last SendInput failed.
struct UnwatchedCase {
  const char* what;
  std::function<void(HostControl&, Injector&)> set;
  std::function<void(HostControl&, Injector&)> clear;
};

class Unwatched : public Supervision, public ::testing::WithParamInterface<UnwatchedCase> {};

TEST_P(Unwatched, NoProbeUntilWatchedAgain) {
  ASSERT_TRUE(arm_with_moves());
  sim.clear_records();
  GetParam().set(control, injector);
  for (int i = 0; i < 4 * 60; ++i) {
    input_past_the_hook();
    run_ms(250);
  }
  EXPECT_EQ(probes_sent(), 0u);
  GetParam().clear(control, injector);
  for (int i = 0; i < 4 * 32 && probes_sent() == 0; ++i) {
    input_past_the_hook();
    run_ms(250);
  }
  EXPECT_EQ(probes_sent(), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Conditions, Unwatched,
    ::testing::Values(
        UnwatchedCase{"steadying_off", [](HostControl& c, Injector&) { c.request(c.enabled_request, 0); },
                      [](HostControl& c, Injector&) { c.request(c.enabled_request, 1); }},
        UnwatchedCase{"precision_hold", [](HostControl& c, Injector&) { c.request(c.precision_request, 1); },
                      [](HostControl& c, Injector&) { c.request(c.precision_request, 0); }},
        UnwatchedCase{"last_send_failed", [](HostControl&, Injector& i) { i.counters().send_input_failed = true; },
                      [](HostControl&, Injector& i) { i.counters().send_input_failed = false; }}),
    [](const auto& c) { return std::string(c.param.what); });

TEST_F(Supervision, ProbeNeighbourAtTheRightEdgeIsToTheLeft) {
  sim.place_cursor(Point{1919, 500});
  ASSERT_TRUE(arm_with_moves());
  sim.place_cursor(Point{1919, 500});
  run_ms(31'000);
  sim.clear_records();
  sim.set_last_input_tick(static_cast<std::uint32_t>(sim.tick_count64()));
  run_ms(250);
  const auto sent = sim.sent_inputs();
  ASSERT_EQ(sent.size(), 2u);
  // 1918 on a 1920 px axis: the smallest normalised value landing there.
  EXPECT_EQ(sent[0].input.dx, static_cast<std::int32_t>((1918u * 65536u + 1919u) / 1920u));
  EXPECT_EQ(sent[0].input.flags, kMouseEventAbsoluteDesktopMove);
  sim.set_last_input_tick(std::nullopt);
}

TEST_F(Supervision, NoProbeWhileSteadyingIsOffOrPrecisionHeld) {
  ASSERT_TRUE(arm_with_moves());
  sim.clear_records();
  request(control.enabled_request, 0);
  for (int i = 0; i < 480; ++i) {
    sim.set_last_input_tick(static_cast<std::uint32_t>(sim.tick_count64()));
    run_ms(250);
  }
  EXPECT_EQ(probes_sent(), 0u);
  request(control.enabled_request, 1);
  request(control.precision_request, 1);
  for (int i = 0; i < 480; ++i) {
    sim.set_last_input_tick(static_cast<std::uint32_t>(sim.tick_count64()));
    run_ms(250);
  }
  EXPECT_EQ(probes_sent(), 0u);
  // Released, the same unseen input is probed after 30 s of silence.
  request(control.precision_request, 0);
  for (int i = 0; i < 130 && probes_sent() == 0; ++i) {
    input_past_the_hook();
    run_ms(250);
  }
  EXPECT_EQ(probes_sent(), 2u);
  sim.set_last_input_tick(std::nullopt);
}

TEST_F(Supervision, DisplayChangeReadsTheGeometryAgain) {
  const std::size_t from = diag_events().size();
  sim.change_displays({sim::SimDisplay{0, 0, 1920, 1080}});  // unchanged
  run_ms(250);
  EXPECT_TRUE(diag_events_from(from).empty());
  ASSERT_TRUE(arm_with_moves());
  sim.change_displays({sim::SimDisplay{0, 0, 1920, 1080}, sim::SimDisplay{1920, 0, 1280, 1024}});
  const std::size_t from2 = diag_events().size();
  run_ms(250);
  const auto lines = diag_events_from(from2);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "virtual-screen:0,0,3200x1080");
  EXPECT_EQ(lines[1], "self-test-restarted:displaychange");
  EXPECT_EQ(mode(), HostMode::confirming);
  EXPECT_EQ(loop_state()->geometry.display_count, 2);
}

TEST_F(Supervision, ClipOfAnotherProgramReachesTheHook) {
  sim.set_clip(Rect{100, 100, 200, 200});
  run_ms(250);
  EXPECT_TRUE(loop_state()->clip_active);
  EXPECT_EQ(loop_state()->clip_rect, (Rect{100, 100, 200, 200}));
  sim.set_clip(std::nullopt);
  run_ms(250);
  EXPECT_FALSE(loop_state()->clip_active);
}

// A process whose geometry is virtualized reads the clip in the reported,
// scaled numbers: even the whole screen looks narrower than the true
// geometry, so no clip is taken as confinement and every pixel stays in
// reach while armed.
class VirtualizedGeometry : public HostScenario {
 protected:
  VirtualizedGeometry() : HostScenario(sim::SimOptions{{sim::SimDisplay{0, 0, 3840, 2160}}, Point{2400, 1300}}) {
    register_observer();
    sim.set_reported_virtual_screen(Rect{0, 0, 2560, 1440});
    start();
  }
};

TEST_F(VirtualizedGeometry, ClipIsNoConfinement) {
  ASSERT_TRUE(arm_with_moves());
  run_ms(250);
  EXPECT_FALSE(loop_state()->clip_active);
  for (int i = 0; i < 100 && sim.cursor().x < 3000; ++i) move(10, 10);
  EXPECT_EQ(mode(), HostMode::armed);
  EXPECT_GE(sim.cursor().x, 3000);
  EXPECT_GE(sim.cursor().y, 1500);
}

TEST_F(Supervision, CountersAreLoggedInSteps) {
  loop_state()->injects_issued = 37;
  run_ms(250);
  EXPECT_TRUE(logged("injects-issued:37"));
  loop_state()->injects_issued = 536;
  run_ms(250);
  EXPECT_FALSE(logged("injects-issued:536"));
  loop_state()->injects_issued = 537;
  run_ms(250);
  EXPECT_TRUE(logged("injects-issued:537"));
  loop_state()->echoes_seen = 3;
  loop_state()->echo_mismatches = 2;
  run_ms(250);
  EXPECT_TRUE(logged("echoes-seen:3"));
  EXPECT_TRUE(logged("echo-mismatch:2"));
  run_ms(250);
  EXPECT_EQ(count_logged("echo-mismatch:2"), 1u);
}

TEST_F(Supervision, HealthyMinuteResetsTheInstallAttempts) {
  {
    auto s = loop_state();
    disarm(*s, HostMode::disarmed_echo_gate);
  }
  ASSERT_TRUE(run_until_logged("hook-installed", 31'000));
  EXPECT_EQ(host->hook_install_attempts(), 1u);
  ASSERT_TRUE(arm_with_moves());
  for (int i = 0; i < 250; ++i) move(i % 2 == 0 ? 3 : -3, 0, 250);
  EXPECT_EQ(host->hook_install_attempts(), 0u);
}

// A host that keeps disarming backs off further each time: a disarm starts
// the healthy minute anew, so time armed before it does not count.
TEST_F(Supervision, ADisarmStartsTheHealthyMinuteAnew) {
  const auto disarm_now = [this] {
    auto s = loop_state();
    disarm(*s, HostMode::disarmed_echo_gate);
  };
  ASSERT_TRUE(arm_with_moves());
  run_ms(250);
  disarm_now();
  ASSERT_TRUE(run_until_logged("hook-installed", 31'000));
  ASSERT_TRUE(arm_with_moves());
  for (int i = 0; i < 4 * 40; ++i) move(i % 2 == 0 ? 3 : -3, 0, 250);  // armed 40 s, over a minute since the first
  EXPECT_EQ(host->hook_install_attempts(), 1u);
  disarm_now();
  run_ms(250);
  ASSERT_FALSE(host->hook_installed());
  const std::uint64_t removed_at = sim.tick_count64();
  const auto installed = run_until_logged("hook-installed", 61'000);
  ASSERT_TRUE(installed.has_value());
  EXPECT_NEAR(static_cast<double>(*installed - removed_at), 60'000.0, 500.0);
}

TEST_F(Supervision, UserRearmInstallsAMissingHookAtOnce) {
  {
    auto s = loop_state();
    disarm(*s, HostMode::disarmed_echo_gate);
  }
  run_ms(250);
  ASSERT_FALSE(host->hook_installed());
  ASSERT_TRUE(host->backoff_deadline_ms().has_value());
  const std::size_t from = diag_events().size();
  request(control.rearm_request, 1);
  sim.settle();
  EXPECT_TRUE(host->hook_installed());
  EXPECT_FALSE(host->backoff_deadline_ms().has_value());
  EXPECT_EQ(diag_events_from(from), (std::vector<std::string>{"hook-installed", "self-test-restarted:user"}));
}

TEST_F(Supervision, UserRearmThatCannotInstallLogsIt) {
  {
    auto s = loop_state();
    disarm(*s, HostMode::disarmed_echo_gate);
  }
  run_ms(250);
  sim.fail_hook_installs(1);
  request(control.rearm_request, 1);
  sim.settle();
  EXPECT_FALSE(host->hook_installed());
  EXPECT_TRUE(logged("hook-reinstall-failed:user"));
  EXPECT_EQ(mode(), HostMode::disarmed_echo_gate);
}

}  // namespace
}  // namespace calmhand::host::testing
