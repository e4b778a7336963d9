// Start-up and teardown on the simulated desktop: the diagnostic lines, the
// two fatal paths, the first-run balloon and what teardown leaves behind.

#include <algorithm>
#include <fstream>

#include <gmock/gmock.h>

#include "host_fixture.hpp"

namespace calmhand::host::testing {
namespace {

using ::testing::ElementsAreArray;

class Startup : public HostScenario {};

struct StartupCase {
  const char* what;
  std::function<void(sim::SimDesktop&)> knob;
  std::vector<std::string> first_lines;
};

class StartupLines : public HostScenario, public ::testing::WithParamInterface<StartupCase> {};

TEST_P(StartupLines, FirstLinesOfDiag) {
  register_observer();
  GetParam().knob(sim);
  start();
  const std::vector<std::string> lines = diag_events();
  ASSERT_GE(lines.size(), GetParam().first_lines.size());
  EXPECT_THAT(std::vector<std::string>(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(
                                                                          GetParam().first_lines.size())),
              ElementsAreArray(GetParam().first_lines));
}

INSTANTIATE_TEST_SUITE_P(
    Knobs, StartupLines,
    ::testing::Values(
        StartupCase{"normal", [](sim::SimDesktop&) {},
                    {"dpi-awareness-ok", "host-started", "tray-built", "hotkey-registered", "monitor:0,0,1920x1080",
                     "virtual-screen:0,0,1920x1080", "hook-installed"}},
        StartupCase{"dpi_call_fails", [](sim::SimDesktop& s) { s.fail_dpi_awareness(true); },
                    {"dpi-awareness-failed", "host-started", "tray-built", "hotkey-registered",
                     "monitor:0,0,1920x1080", "virtual-screen:0,0,1920x1080", "hook-installed"}},
        StartupCase{"quit_hotkey_taken",
                    [](sim::SimDesktop& s) {
                      s.take_hotkey(kModControl | kModAlt, kVkM);
                      s.take_hotkey(kModControl | kModAlt | kModShift, kVkM);
                      s.take_hotkey(kModControl | kModWin | kModAlt, kVkM);
                    },
                    {"dpi-awareness-ok", "host-started", "tray-built", "hotkey-unavailable",
                     "monitor:0,0,1920x1080", "virtual-screen:0,0,1920x1080", "hook-installed"}},
        StartupCase{"geometry_virtualised",
                    [](sim::SimDesktop& s) {
                      s.set_displays({sim::SimDisplay{0, 0, 3840, 2160}});
                      s.set_reported_virtual_screen(Rect{0, 0, 2560, 1440});
                    },
                    {"dpi-awareness-ok", "host-started", "tray-built", "hotkey-registered",
                     "monitor:0,0,3840x2160", "geometry-virtualized:reported=2560x1440,true=3840x2160",
                     "virtual-screen:0,0,3840x2160", "hook-installed"}},
        StartupCase{"two_displays",
                    [](sim::SimDesktop& s) {
                      s.set_displays({sim::SimDisplay{0, 0, 1920, 1080}, sim::SimDisplay{-1920, 0, 1920, 1080}});
                    },
                    {"dpi-awareness-ok", "host-started", "tray-built", "hotkey-registered",
                     "monitor:0,0,1920x1080", "monitor:-1920,0,1920x1080", "virtual-screen:-1920,0,3840x1080",
                     "hook-installed"}},
        StartupCase{"hook_install_fails", [](sim::SimDesktop& s) { s.fail_hook_installs(1); },
                    {"dpi-awareness-ok", "host-started", "tray-built", "hotkey-registered",
                     "monitor:0,0,1920x1080", "virtual-screen:0,0,1920x1080"}}),
    [](const auto& param_info) { return std::string(param_info.param.what); });

TEST_F(Startup, QuitHotkeyFallsBackAndTheMenuSaysWhich) {
  register_observer();
  sim.take_hotkey(kModControl | kModAlt, kVkM);
  start();
  EXPECT_EQ(host->quit_hotkey(), std::optional<std::string_view>("Ctrl+Alt+Shift+M"));
  EXPECT_EQ(host->tray()->item(TrayItem::quit).text, "Quit CalmHand\tCtrl+Alt+Shift+M");
  EXPECT_EQ(host->tray()->item(TrayItem::steadying).text, "Steadying on\tCtrl+Alt+P");
  const auto hotkeys = sim.hotkeys();
  ASSERT_FALSE(hotkeys.empty());
  for (const auto& h : hotkeys) EXPECT_NE(h.modifiers & kModNoRepeat, 0u);
}

TEST_F(Startup, NoHotkeysLeavesPlainMenuTexts) {
  register_observer();
  sim.take_hotkey(kModControl | kModAlt, kVkM);
  sim.take_hotkey(kModControl | kModAlt | kModShift, kVkM);
  sim.take_hotkey(kModControl | kModWin | kModAlt, kVkM);
  sim.take_hotkey(kModControl | kModAlt, kVkP);
  start();
  EXPECT_FALSE(host->quit_hotkey());
  EXPECT_FALSE(host->pause_hotkey());
  EXPECT_EQ(host->tray()->item(TrayItem::quit).text, "Quit CalmHand");
  EXPECT_EQ(host->tray()->item(TrayItem::steadying).text, "Steadying on");
  run_ms(300);
  ASSERT_NE(last_status(), nullptr);
  EXPECT_FALSE(last_status()->quit_hotkey);
  EXPECT_FALSE(last_status()->pause_hotkey);
}

TEST_F(Startup, HookInstalledRaisesPriorityOnlyTheFirstTime) {
  register_observer();
  start();
  EXPECT_EQ(sim.thread_priority(sim.thread_id_of_caller()), kThreadPriorityTimeCritical);
}

// Without a hook the mouse passes unchanged; the control tick installs it
// after the back-off, and that later installation leaves the priority alone.
TEST_F(Startup, FailedFirstInstallNeverRaisesThePriority) {
  register_observer();
  sim.fail_hook_installs(1);
  start();
  EXPECT_FALSE(host->hook_installed());
  const std::size_t before = diag_events().size();
  move(5, 0);
  EXPECT_EQ(sim.cursor(), (Point{965, 540}));
  run_ms(30'250);
  EXPECT_TRUE(host->hook_installed());
  const auto later = diag_events_from(before);
  EXPECT_NE(std::find(later.begin(), later.end(), "hook-installed"), later.end());
  EXPECT_NE(std::find(later.begin(), later.end(), "self-test-restarted:auto"), later.end());
  EXPECT_EQ(sim.thread_priority(sim.thread_id_of_caller()), kThreadPriorityNormal);
}

struct TimerCase {
  const char* what;
  std::vector<TimerId> ids;
  std::string detail;
};

class TimerFailure : public HostScenario, public ::testing::WithParamInterface<TimerCase> {};

TEST_P(TimerFailure, IsFatalWithItsDetailAndNoHook) {
  register_observer();
  sim.script_timer_ids(GetParam().ids);
  try {
    start();
    FAIL() << "start-up went on";
  } catch (const sim::ProcessExited& exited) {
    EXPECT_EQ(exited.code(), 1u);
  }
  host.reset();
  const auto boxes = sim.message_boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].caption, "CalmHand could not start");
  EXPECT_EQ(boxes[0].flags, kMbIconError | kMbOk);
  EXPECT_EQ(boxes[0].text,
            "CalmHand could not start its Windows control loop and will not start.\n\n"
            "Your mouse is untouched. Please restart CalmHand; if this repeats, send feedback.\n\n"
            "Details: " + GetParam().detail);
  const auto lines = diag_events();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "timer-failed");
  EXPECT_EQ(lines.back(), "host-stopped");
  EXPECT_EQ(sim.hook_install_count(), 0u);
  EXPECT_EQ(sim.timer_count(), 0u);  // whatever was created is killed again
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TimerFailure,
    ::testing::Values(TimerCase{"control", {0, 7}, "Windows did not create the control timer"},
                      TimerCase{"both", {0, 0}, "Windows did not create the control timer"},
                      TimerCase{"state", {7, 0}, "Windows did not create the state timer"},
                      TimerCase{"same", {7, 7}, "Windows returned the same id for both CalmHand timers"}),
    [](const auto& param_info) { return std::string(param_info.param.what); });

struct TrayFailureCase {
  const char* what;
  std::function<void(sim::SimDesktop&)> knob;
  std::string detail_prefix;
};

class TrayFailure : public HostScenario, public ::testing::WithParamInterface<TrayFailureCase> {};

TEST_P(TrayFailure, IsFatalAndTheMouseIsNeverHooked) {
  register_observer();
  env.tray_retry = TrayAddRetry{1'000, 250};
  GetParam().knob(sim);
  EXPECT_THROW(start(), sim::ProcessExited);
  host.reset();
  EXPECT_EQ(sim.exit_code(), std::optional<std::uint32_t>(1));
  const auto boxes = sim.message_boxes();
  ASSERT_EQ(boxes.size(), 1u);
  const std::string head =
      "CalmHand could not create its tray icon and will not start.\n\n"
      "Without the tray there would be no visible way to control or quit it, so nothing was installed and your "
      "mouse is untouched.\n\n"
      "Details: " + GetParam().detail_prefix;
  EXPECT_EQ(boxes[0].text.substr(0, head.size()), head);
  EXPECT_EQ(diag_events(), (std::vector<std::string>{"dpi-awareness-ok", "host-started", "tray-failed",
                                                     "host-stopped"}));
  EXPECT_EQ(sim.hook_install_count(), 0u);
  EXPECT_EQ(sim.tray_icons().size(), 0u);
  // What the tray had built before it failed is released again.
  EXPECT_EQ(sim.live_icon_count(), 0u);
  EXPECT_TRUE(sim.windows().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TrayFailure,
    ::testing::Values(TrayFailureCase{"menu", [](sim::SimDesktop& s) { s.fail_menu_creation(true); }, "menu: "},
                      TrayFailureCase{"icon", [](sim::SimDesktop& s) { s.fail_icon_creations(1); }, "icon: "},
                      TrayFailureCase{"tray", [](sim::SimDesktop& s) { s.fail_tray_adds(1'000); }, "tray: "}),
    [](const auto& param_info) { return std::string(param_info.param.what); });

// At logon the shell may refuse the first adds: the host keeps trying for a
// few seconds instead of quitting.
TEST_F(Startup, RefusedTrayAddsAreRetriedBeforeGivingUp) {
  register_observer();
  sim.fail_tray_adds(6);
  const std::uint64_t t0 = sim.now_us();
  start();
  EXPECT_GE(sim.now_us() - t0, 6u * 250'000u);
  EXPECT_FALSE(sim.exit_code().has_value());
  ASSERT_EQ(sim.tray_icons().size(), 1u);
  EXPECT_TRUE(host->hook_installed());
  EXPECT_EQ(diag_events()[2], "tray-built");
}

// The shell that comes up at logon announces itself with its taskbar-created
// broadcast, which the tray answers by adding its icon: the retry that was
// waiting must then find the icon in place instead of adding it twice (the
// shell refuses a second add) and giving up.
TEST_F(Startup, ShellThatComesUpDuringTheRetryKeepsTheIcon) {
  register_observer();
  sim.fail_tray_adds(1);
  const StartupWait wait = message_wait(sim);
  env.startup_wait = [this, wait](std::uint32_t ms) {
    sim.restart_shell();
    wait(ms);
  };
  start();
  EXPECT_FALSE(sim.exit_code().has_value());
  ASSERT_EQ(sim.tray_icons().size(), 1u);
  EXPECT_EQ(diag_events()[2], "tray-built");
  stop();
  // Added by the tray's answer to the broadcast, it is still removed at the end.
  EXPECT_TRUE(sim.tray_icons().empty());
}

TEST_F(Startup, WithAnObserverNoBalloonAndNoMarker) {
  register_observer();
  start();
  EXPECT_TRUE(sim.balloons().empty());
  EXPECT_FALSE(std::filesystem::exists(env.data_dir / "first-run.done"));
}

TEST_F(Startup, FirstRunBalloonWithoutObserverOnceAndGoneAfter41Ticks) {
  start();
  const auto balloons = sim.balloons();
  ASSERT_EQ(balloons.size(), 1u);
  EXPECT_EQ(balloons[0].title, "CalmHand is running");
  EXPECT_EQ(balloons[0].text, "Find its icon under the ^ arrow near the clock. Quit any time with Ctrl+Alt+M.");
  EXPECT_EQ(balloons[0].info_flags, kNiifInfo);
  EXPECT_EQ(dir.read("CalmHand/first-run.done"), "1");
  run_ms(40 * 250 + 100);
  EXPECT_EQ(sim.tray_icons().size(), 2u);  // the tray and the balloon's icon
  run_ms(250);
  EXPECT_EQ(sim.tray_icons().size(), 1u);
}

TEST_F(Startup, BalloonWithoutQuitHotkeyPointsAtTheMenu) {
  sim.take_hotkey(kModControl | kModAlt, kVkM);
  sim.take_hotkey(kModControl | kModAlt | kModShift, kVkM);
  sim.take_hotkey(kModControl | kModWin | kModAlt, kVkM);
  start();
  ASSERT_EQ(sim.balloons().size(), 1u);
  EXPECT_EQ(sim.balloons()[0].text, "Find its icon under the ^ arrow near the clock. Quit any time from its menu.");
}

TEST_F(Startup, SecondStartWithTheMarkerShowsNoBalloon) {
  std::filesystem::create_directories(env.data_dir);
  std::ofstream(env.data_dir / "first-run.done") << "1";
  start();
  EXPECT_TRUE(sim.balloons().empty());
}

TEST_F(Startup, QuitDuringTheBalloonRemovesItAtTeardown) {
  start();
  ASSERT_EQ(sim.tray_icons().size(), 2u);
  stop();
  EXPECT_TRUE(sim.tray_icons().empty());
}

TEST_F(Startup, TeardownUndoesEverythingInOrder) {
  register_observer();
  start();
  run_ms(500);
  const std::size_t before = diag_events().size();
  stop();
  EXPECT_FALSE(host->running());
  EXPECT_EQ(diag_events_from(before), (std::vector<std::string>{"hook-removed", "host-stopped"}));
  EXPECT_EQ(sim.live_hook_count(), 0u);
  EXPECT_EQ(sim.timer_count(), 0u);
  EXPECT_TRUE(sim.hotkeys().empty());
  EXPECT_TRUE(sim.tray_icons().empty());
  EXPECT_FALSE(loop_state_cell().has_state());
  EXPECT_EQ(control.host_thread_id.load(), 0u);
  // A stop request sends no host event.
  EXPECT_TRUE(observer->events.empty());
}

}  // namespace
}  // namespace calmhand::host::testing
