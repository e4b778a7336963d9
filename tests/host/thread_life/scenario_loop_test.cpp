// The message loop on the simulated desktop: arming and steadying, the tray
// menu and icon, the hotkeys, the requests and their order.

#include <algorithm>
#include <cmath>

#include "host_fixture.hpp"

namespace calmhand::host::testing {
namespace {

class Loop : public HostScenario {
 protected:
  void SetUp() override {
    register_observer();
    start();
  }
  std::size_t count_events(HostEvent e) const {
    return static_cast<std::size_t>(std::count(observer->events.begin(), observer->events.end(), e));
  }
  WindowHandle tray_window() const { return host->tray()->window(); }
  void click_icon(std::uint32_t mouse_message) {
    sim.click_tray_icon(tray_window(), kTrayIconId, mouse_message);
    sim.settle();
  }
  void choose(TrayItem item) {
    sim.choose_next_menu_item(static_cast<std::uintptr_t>(item));
    click_icon(msg::kRButtonUp);  // the context-menu event follows the release
  }
};

// Arms from start on real moves alone, then steadies a tremor path: every
// real move is swallowed and replaced, the cursor follows the engine and no
// echo lands wrong.
TEST_F(Loop, ArmsOnRealMovesThenSteadiesATremorPath) {
  ASSERT_TRUE(arm_with_moves());
  sim.clear_records();
  const Point start = sim.cursor();
  double t = 0.0;
  double px = 0.0;
  for (int i = 0; i < 400; ++i) {
    t += 0.008;
    // 30 px/s to the right with a 2 px, 8 Hz tremor on top.
    const double target = 30.0 * t + 2.0 * std::sin(2.0 * 3.14159265358979 * 8.0 * t);
    const auto step = static_cast<std::int32_t>(std::lround(target - px));
    px += step;
    move(step, 0);
  }
  run_ms(300);
  const auto events = sim.events();
  std::size_t real = 0, swallowed = 0;
  for (const auto& e : events) {
    if (e.message != msg::kMouseMove || (e.event.flags & kLlmhfInjected) != 0) continue;
    ++real;
    swallowed += e.swallowed ? 1 : 0;
  }
  EXPECT_GT(real, 300u);
  EXPECT_EQ(swallowed, real);  // armed: every real move replaced
  EXPECT_NEAR(sim.cursor().x - start.x, px, 12.0);
  EXPECT_EQ(mode(), HostMode::armed);
  const HostSnapshot* s = last_status();
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(s->armed);
  EXPECT_EQ(s->echo_mismatches, 0u);
  EXPECT_GT(s->injects_issued, 0u);
  EXPECT_GT(s->echoes_seen, 0u);
  EXPECT_GT(s->processing_us.total(), 300u);
  EXPECT_TRUE(logged("armed"));
  EXPECT_TRUE(logged("events-flowing"));
}

TEST_F(Loop, IconLeftReleaseAndDoubleClickOpenTheWindowRightClicksDoNot) {
  sim.choose_next_menu_item(0);
  click_icon(msg::kLButtonDown);
  EXPECT_TRUE(observer->events.empty());
  EXPECT_EQ(sim.menus_shown(), 0u);  // a menu opened here would swallow the release
  click_icon(msg::kLButtonUp);
  EXPECT_EQ(observer->events, (std::vector<HostEvent>{HostEvent::OpenMainWindow}));
  click_icon(msg::kLButtonDblClk);
  EXPECT_EQ(count_events(HostEvent::OpenMainWindow), 2u);
  click_icon(msg::kRButtonDown);
  click_icon(msg::kRButtonUp);
  click_icon(msg::kMButtonUp);
  EXPECT_EQ(observer->events.size(), 2u);
  // Only the right click's context-menu event opens the menu.
  EXPECT_EQ(sim.menus_shown(), 1u);
}

TEST_F(Loop, MenuChoicesWaitForTheNextCommonPass) {
  choose(TrayItem::open);
  EXPECT_TRUE(observer->events.empty());
  run_ms(250);
  EXPECT_EQ(observer->events, (std::vector<HostEvent>{HostEvent::OpenMainWindow}));
  choose(TrayItem::feedback);
  control.wake();  // a wake pass is a common pass too
  sim.settle();
  EXPECT_EQ(observer->events.back(), HostEvent::OpenFeedback);
  EXPECT_TRUE(sim.opened_urls().empty());
}

TEST_F(Loop, MenuQuitAndStopInOnePassSendOneQuitEvent) {
  choose(TrayItem::quit);
  control.stop_requested.store(1);
  run_ms(250);
  EXPECT_FALSE(host->running());
  EXPECT_EQ(observer->events, (std::vector<HostEvent>{HostEvent::Quit}));
}

TEST_F(Loop, QuitHotkeyQuitsAtOnce) {
  ASSERT_TRUE(sim.press_hotkey(kModControl | kModAlt, kVkM));
  sim.settle();
  EXPECT_FALSE(host->running());
  EXPECT_EQ(observer->events, (std::vector<HostEvent>{HostEvent::Quit}));
}

TEST_F(Loop, PauseHotkeyAndMenuSwitchSteadyingAndSaveIt) {
  ASSERT_TRUE(sim.press_hotkey(kModControl | kModAlt, kVkP));
  sim.settle();
  EXPECT_FALSE(loop_state()->enabled);
  EXPECT_EQ(host->tray()->item(TrayItem::steadying).checked, std::optional<bool>(false));
  EXPECT_FALSE(last_status()->enabled);  // the hotkey publishes at once
  const std::string saved = dir.read("CalmHand/settings.json");
  EXPECT_NE(saved.find("\"enabled\": false"), std::string::npos);
  EXPECT_EQ(host->tray_state_shown(), kTrayPaused);

  choose(TrayItem::steadying);
  EXPECT_FALSE(loop_state()->enabled);  // not before the next pass
  run_ms(250);
  EXPECT_TRUE(loop_state()->enabled);
  EXPECT_NE(dir.read("CalmHand/settings.json").find("\"enabled\": true"), std::string::npos);
}

TEST_F(Loop, PauseHotkeyTwiceRearmsOnlyIfDisarmedMeanwhile) {
  const std::size_t before = diag_events().size();
  ASSERT_TRUE(sim.press_hotkey(kModControl | kModAlt, kVkP));
  ASSERT_TRUE(sim.press_hotkey(kModControl | kModAlt, kVkP));
  sim.settle();
  EXPECT_TRUE(loop_state()->enabled);
  EXPECT_FALSE(logged("self-test-restarted:user"));
  ASSERT_TRUE(sim.press_hotkey(kModControl | kModAlt, kVkP));
  sim.settle();
  {
    auto s = loop_state();
    disarm(*s, HostMode::disarmed_echo_gate);
  }
  ASSERT_TRUE(sim.press_hotkey(kModControl | kModAlt, kVkP));
  sim.settle();
  EXPECT_EQ(mode(), HostMode::confirming);
  const auto lines = diag_events_from(before);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "self-test-restarted:user"), 1);
}

TEST_F(Loop, SettingOnWhileDisarmedRearmsOnceThenRearmRequestDoesNothing) {
  {
    auto s = loop_state();
    disarm(*s, HostMode::disarmed_echo_gate);
  }
  const std::size_t before = diag_events().size();
  control.enabled_request.store(1);
  control.rearm_request.store(1);
  control.wake();
  sim.settle();
  EXPECT_EQ(mode(), HostMode::confirming);
  const auto lines = diag_events_from(before);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "self-test-restarted:user"), 1);
}

TEST_F(Loop, SettingOnWhileArmedRewritesButDoesNotRearm) {
  ASSERT_TRUE(arm_with_moves());
  std::filesystem::remove(env.data_dir / "settings.json");
  const std::size_t before = diag_events().size();
  request(control.enabled_request, 1);
  sim.settle();
  EXPECT_EQ(mode(), HostMode::armed);
  EXPECT_TRUE(std::filesystem::exists(env.data_dir / "settings.json"));
  const auto lines = diag_events_from(before);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "self-test-restarted:user"), 0);
}

TEST_F(Loop, OffThenOnBeforeTheHostWakesCountsOnce) {
  control.enabled_request.store(0);
  control.enabled_request.store(1);
  control.wake();
  sim.settle();
  EXPECT_TRUE(loop_state()->enabled);
  EXPECT_EQ(control.enabled_request.load(), kEnabledNone);
}

TEST_F(Loop, PresetRequestsOutOfRangeOrUnchangedDoNothing) {
  const std::uint8_t preset = loop_state()->preset;
  std::filesystem::remove(env.data_dir / "settings.json");
  request(control.preset_request, 9);
  sim.settle();
  request(control.preset_request, preset);
  sim.settle();
  EXPECT_EQ(loop_state()->preset, preset);
  EXPECT_FALSE(std::filesystem::exists(env.data_dir / "settings.json"));
  EXPECT_EQ(control.preset_request.load(), kPresetNone);

  request(control.preset_request, 6);
  sim.settle();
  EXPECT_EQ(loop_state()->preset, 6);
  EXPECT_NE(dir.read("CalmHand/settings.json").find("\"preset\": \"steady_strong\""), std::string::npos);
}

// A preset change in the middle of a drag: the new engine starts where the
// cursor is, so the cursor does not jump.
TEST_F(Loop, PresetChangeMidDragSeedsTheNewEngineAtTheCursor) {
  ASSERT_TRUE(arm_with_moves());
  sim.press_button(sim::MouseButton::left);
  sim.settle();
  for (int i = 0; i < 60; ++i) move(2, 1);
  const Point before = sim.cursor();
  request(control.preset_request, 1);
  sim.settle();
  EXPECT_EQ(loop_state()->preset, 1);
  move(1, 0);
  const Point after = sim.cursor();
  EXPECT_LE(std::abs(after.x - before.x), 3);
  EXPECT_LE(std::abs(after.y - before.y), 3);
  sim.release_button(sim::MouseButton::left);
  sim.settle();
}

TEST_F(Loop, PrecisionKeyAndMenuHold) {
  ASSERT_TRUE(arm_with_moves());
  // The menu hold: every real move passes, the check mark follows.
  choose(TrayItem::precision);
  run_ms(250);
  EXPECT_TRUE(loop_state()->precision_hold);
  EXPECT_EQ(host->tray()->item(TrayItem::precision).checked, std::optional<bool>(true));
  sim.clear_records();
  move(4, 0);
  for (const auto& e : sim.events()) EXPECT_FALSE(e.swallowed);
  EXPECT_EQ(host->tray_state_shown(), kTrayPaused);

  // Released from the page while the Alt key is held: the hold stays until
  // the key goes up.
  sim.set_key_down(kVkMenu, true);
  request(control.precision_request, 0);
  sim.settle();
  EXPECT_FALSE(loop_state()->menu_hold);
  EXPECT_TRUE(loop_state()->precision_hold);
  sim.set_key_down(kVkMenu, false);
  run_ms(250);
  EXPECT_FALSE(loop_state()->precision_hold);
  EXPECT_EQ(host->tray()->item(TrayItem::precision).checked, std::optional<bool>(false));
}

class EarlyRequest : public HostScenario {};

TEST_F(EarlyRequest, WrittenBeforeTheHostRanIsTakenAtTheFirstTick) {
  register_observer();
  control.request(control.enabled_request, 0);  // no wake path yet
  start();
  EXPECT_TRUE(loop_state()->enabled);
  run_ms(250);
  EXPECT_FALSE(loop_state()->enabled);
}

}  // namespace
}  // namespace calmhand::host::testing
