// Where real Windows differs from a naive model of it: the host thread runs
// the mouse hook (so it must not write files), a menu's modal loop drops
// messages posted to no window, the shell can report a failed icon add that
// succeeded, cursor reads are scaled for a thread that is not per-monitor
// aware, and AltGr arrives as Ctrl+Alt.

#include <filesystem>

#include "host_fixture.hpp"

#include "calmhand/platform-windows/hotkeys.hpp"

namespace calmhand::host::testing {
namespace {

class RealWindows : public HostScenario {
 protected:
  void SetUp() override {
    register_observer();
    start();
  }
  void right_click_icon() {
    sim.click_tray_icon(host->tray()->window(), kTrayIconId, msg::kRButtonUp);
    sim.settle();
  }
  std::size_t statuses() const { return observer->statuses.size(); }
};

// The pause hotkey switches steadying off: the host thread changes its
// state at once but leaves settings.json and the log line to the writer,
// which is the only one touching the files.
TEST_F(RealWindows, HostThreadLeavesFileWritesToTheWriter) {
  const auto settings = env.data_dir / "settings.json";
  const std::size_t lines_before = diag_events().size();
  pause_writer();
  ASSERT_TRUE(sim.press_hotkey(kModControl | kModAlt, kVkP));
  sim.settle();
  EXPECT_FALSE(loop_state()->enabled);
  EXPECT_FALSE(std::filesystem::exists(settings));
  EXPECT_FALSE(writer.idle());
  resume_writer();
  sim.settle();
  EXPECT_TRUE(writer.idle());
  EXPECT_NE(dir.read("CalmHand/settings.json").find("\"enabled\": false"), std::string::npos);
  EXPECT_GT(diag_events().size(), lines_before);
}

// A right click opens the menu; while the user looks at it for two seconds
// the control tick and the state timer go on, a wake is acted on, and
// nothing the host needs is dropped by the menu's modal loop.
TEST_F(RealWindows, OpenMenuKeepsTheLoopAlive) {
  const std::size_t before = statuses();
  sim.choose_next_menu_item(0);
  sim.hold_next_menu_open(2'000, [this] { request(control.enabled_request, 0); });
  right_click_icon();
  EXPECT_EQ(sim.menus_shown(), 1u);
  EXPECT_FALSE(sim.menu_open());
  EXPECT_EQ(sim.thread_messages_dropped_by_menus(), 0u);
  // 80 state ticks and 8 control ticks in two seconds publish snapshots.
  EXPECT_GE(statuses() - before, 80u);
  EXPECT_FALSE(loop_state()->enabled);
  ASSERT_NE(last_status(), nullptr);
  EXPECT_FALSE(last_status()->enabled);
}

// The emergency quit works while the menu is open: its message reaches the
// host, the quit message ends the menu and then the loop.
TEST_F(RealWindows, EmergencyQuitWhileTheMenuIsOpen) {
  const std::uint64_t opened_at = sim.now_us();
  sim.choose_next_menu_item(static_cast<std::uintptr_t>(TrayItem::open));
  sim.hold_next_menu_open(10'000, [this] { sim.press_hotkey(kModControl | kModAlt, kVkM); });
  right_click_icon();
  EXPECT_LT(sim.now_us() - opened_at, 10'000'000u);  // the menu closed early
  EXPECT_FALSE(host->running());
  EXPECT_EQ(observer->events, (std::vector<HostEvent>{HostEvent::Quit}));
  EXPECT_TRUE(sim.tray_icons().empty());
}

// A left press opens no menu: a menu open at that moment would take the
// mouse, and the release that opens the window would never be reported.
TEST_F(RealWindows, LeftClickIsNotSwallowedByAMenu) {
  sim.click_tray_icon(host->tray()->window(), kTrayIconId, msg::kLButtonDown);
  sim.settle();
  sim.click_tray_icon(host->tray()->window(), kTrayIconId, msg::kLButtonUp);
  sim.settle();
  EXPECT_EQ(sim.menus_shown(), 0u);
  EXPECT_EQ(observer->events, (std::vector<HostEvent>{HostEvent::OpenMainWindow}));
}

// AltGr+M types a character on layouts with AltGr; Windows reports it as
// Ctrl+Alt+M. It must not quit; the left-hand chord still does.
TEST_F(RealWindows, AltGrChordDoesNotQuitTheLeftHandChordDoes) {
  ASSERT_TRUE(sim.press_altgr_chord(kVkM));
  run_ms(250);
  EXPECT_TRUE(host->running());
  EXPECT_TRUE(observer->events.empty());
  sim.release_altgr();
  sim.set_key_down(kVkLControl, true);
  sim.set_key_down(kVkLMenu, true);
  ASSERT_TRUE(sim.press_hotkey(kModControl | kModAlt, kVkM));
  run_ms(250);
  EXPECT_FALSE(host->running());
  EXPECT_EQ(observer->events, (std::vector<HostEvent>{HostEvent::Quit}));
}

// The shell was slow at logon: the first add timed out but the icon was
// added. The host sees its icon, starts normally and removes it at the end.
class SlowShell : public HostScenario {};

TEST_F(SlowShell, FailedAddThatAddedTheIconIsTaken) {
  register_observer();
  sim.fail_tray_adds_but_add(1);
  start();
  ASSERT_TRUE(host->running());
  EXPECT_TRUE(logged("tray-built"));
  ASSERT_EQ(sim.tray_icons().size(), 1u);
  EXPECT_EQ(sim.tray_icons().front().version, kNotifyIconVersion4);
  EXPECT_TRUE(sim.message_boxes().empty());
  stop();
  EXPECT_TRUE(sim.tray_icons().empty());
}

// A display at 150 % with a manifest (or a window of the process) that set
// system awareness before the host ran: the process call is refused, the
// thread's own awareness makes the cursor reads physical like the hook's.
sim::SimOptions scaled_display(std::optional<sim::SimDpiAwareness> manifest) {
  sim::SimOptions o;
  o.cursor = Point{1500, 900};
  o.dpi_scale_percent = 150;
  o.manifest_awareness = manifest;
  return o;
}

struct DpiCase {
  const char* what;
  std::optional<sim::SimDpiAwareness> manifest;
  bool calls_fail;
  const char* line;
  Point seed;  // where the host thinks the cursor starts
};

class ScaledDisplay : public HostScenario, public ::testing::WithParamInterface<DpiCase> {
 protected:
  ScaledDisplay() : HostScenario(scaled_display(GetParam().manifest)) {}
};

TEST_P(ScaledDisplay, CursorReadsAreInHookPixels) {
  register_observer();
  sim.fail_dpi_awareness(GetParam().calls_fail);
  start();
  EXPECT_EQ(diag_events().front(), GetParam().line);
  EXPECT_EQ(loop_state()->cursor_px, GetParam().seed);
}

INSTANTIATE_TEST_SUITE_P(
    Awareness, ScaledDisplay,
    ::testing::Values(DpiCase{"undeclared", std::nullopt, false, "dpi-awareness-ok", Point{1500, 900}},
                      DpiCase{"system_aware_manifest", sim::SimDpiAwareness::system_aware, false, "dpi-awareness-ok",
                              Point{1500, 900}},
                      DpiCase{"per_monitor_manifest", sim::SimDpiAwareness::per_monitor_v2, false,
                              "dpi-awareness-ok", Point{1500, 900}},
                      // Nothing could be set: the log says so, and the reads
                      // are the scaled ones.
                      DpiCase{"calls_refused", sim::SimDpiAwareness::system_aware, true, "dpi-awareness-failed",
                              Point{1000, 600}}),
    [](const auto& c) { return std::string(c.param.what); });

}  // namespace
}  // namespace calmhand::host::testing
