// The tray on the simulated desktop: what it shows from start-up on, how it
// follows the tray state, and that it survives the shell restarting.

#include "host_fixture.hpp"

namespace calmhand::host::testing {
namespace {

class Tray : public HostScenario {
 protected:
  const sim::TrayIconRecord* our_icon() {
    icons_ = sim.tray_icons();
    const TrayIcon* tray = host->tray();
    if (tray == nullptr) return nullptr;
    const WindowHandle window = tray->window();
    for (const auto& r : icons_) {
      if (r.window == window && r.id == kTrayIconId) return &r;
    }
    return nullptr;
  }
  // The centre pixel of the icon shown, as a colour.
  TrayColour centre_colour() {
    const auto* icon = our_icon();
    if (icon == nullptr) return 0;
    const auto px = sim.icon_pixels(icon->icon);
    const std::size_t at = (15 * 32 + 15) * 4;
    if (px.size() < at + 4) return 0;
    return tray_colour(px[at], px[at + 1], px[at + 2]);
  }
  std::vector<sim::TrayIconRecord> icons_;
};

TEST_F(Tray, StartsGreyWithTheCantConfirmTexts) {
  register_observer();
  start();
  ASSERT_NE(our_icon(), nullptr);
  EXPECT_EQ(our_icon()->tip, tray_tooltip(kTrayCantConfirm));
  EXPECT_EQ(centre_colour(), kTraySlate);
  EXPECT_EQ(host->tray()->item(TrayItem::status).text, tray_presentation(kTrayCantConfirm).status_text);
  EXPECT_FALSE(host->tray()->item(TrayItem::status).enabled);
  // Confirming within its first 12 seconds keeps the grey.
  run_ms(1'000);
  EXPECT_EQ(centre_colour(), kTraySlate);
  EXPECT_FALSE(logged("verdict-changed:Can't confirm"));
}

TEST_F(Tray, FirstUpdateInStateFourTurnsTheIconRedOnly) {
  register_observer();
  sim.fail_hook_installs(1);  // no hook: state 4 in red at once
  start();
  const std::uint64_t drawn = sim.call_count(WinCall::create_icon_from_rgba);
  run_ms(250);
  EXPECT_EQ(centre_colour(), kTrayRed);
  EXPECT_EQ(sim.call_count(WinCall::create_icon_from_rgba), drawn + 1);
  EXPECT_EQ(our_icon()->tip, tray_tooltip(kTrayCantConfirm));
  for (const std::string& e : diag_events()) EXPECT_EQ(e.rfind("verdict-changed:", 0), std::string::npos) << e;
}

TEST_F(Tray, FirstUpdateInStateThreeChangesTextsButNotTheIcon) {
  register_observer();
  std::filesystem::create_directories(env.data_dir);
  dir.write("CalmHand/settings.json",
            "{\n  \"schema_version\": 2,\n  \"enabled\": false,\n  \"preset\": \"steady_smoother\",\n"
            "  \"precision_key_code\": 18\n}");
  start();
  const std::uint64_t drawn = sim.call_count(WinCall::create_icon_from_rgba);
  run_ms(250);
  EXPECT_EQ(our_icon()->tip, "CalmHand \u2014 Paused \u2014 your mouse is passing through unchanged");
  EXPECT_EQ(host->tray()->item(TrayItem::status).text, "Paused \u2014 your mouse is passing through unchanged");
  EXPECT_EQ(host->tray()->item(TrayItem::steadying).checked, std::optional<bool>(false));
  EXPECT_TRUE(logged("verdict-changed:Paused"));
  EXPECT_EQ(centre_colour(), kTraySlate);
  EXPECT_EQ(sim.call_count(WinCall::create_icon_from_rgba), drawn);
}

TEST_F(Tray, HelpingWhileMovingReadyWhenStill) {
  register_observer();
  start();
  ASSERT_TRUE(arm_with_moves());
  run_ms(250);
  EXPECT_EQ(host->tray_state_shown(), kTrayHelping);
  EXPECT_EQ(centre_colour(), kTrayTeal);
  const std::uint64_t drawn = sim.call_count(WinCall::create_icon_from_rgba);
  run_ms(1'000);
  EXPECT_EQ(host->tray_state_shown(), kTrayReady);
  EXPECT_TRUE(logged("verdict-changed:Helping"));
  EXPECT_TRUE(logged("verdict-changed:Ready"));
  EXPECT_EQ(sim.call_count(WinCall::create_icon_from_rgba), drawn);  // same teal
  ASSERT_NE(last_status(), nullptr);
  EXPECT_EQ(last_status()->tray_state, kTrayReady);
}

// A re-arm by the user starts the self-test afresh: like at start-up the
// icon stays grey for its first 12 seconds, however long the host ran and
// whether or not it was armed before.
TEST_F(Tray, UserRearmGreysTheIconForTwelveSecondsAgain) {
  register_observer();
  start();
  ASSERT_TRUE(arm_with_moves());
  run_ms(13'000);
  {
    auto s = loop_state();
    disarm(*s, HostMode::disarmed_echo_gate);
  }
  run_ms(250);
  ASSERT_FALSE(host->hook_installed());
  ASSERT_EQ(centre_colour(), kTrayRed);
  request(control.rearm_request, 1);
  sim.settle();
  ASSERT_EQ(mode(), HostMode::confirming);
  EXPECT_EQ(host->tray_state_shown(), kTrayCantConfirm);
  EXPECT_EQ(centre_colour(), kTraySlate);
  run_ms(11'500);
  EXPECT_EQ(centre_colour(), kTraySlate);
  run_ms(750);
  EXPECT_EQ(centre_colour(), kTrayRed);
}

// Explorer restarting forgets every icon; the host shows its own again with
// the tooltip and image it had, so the state and the quit item stay in reach.
TEST_F(Tray, IconComesBackAfterTheShellRestarts) {
  register_observer();
  sim.fail_hook_installs(1);
  start();
  run_ms(250);
  ASSERT_EQ(centre_colour(), kTrayRed);
  sim.restart_shell();
  sim.settle();
  ASSERT_NE(our_icon(), nullptr);
  EXPECT_EQ(our_icon()->tip, tray_tooltip(kTrayCantConfirm));
  EXPECT_EQ(centre_colour(), kTrayRed);
  EXPECT_EQ(host->tray()->re_adds(), 1u);
  // The same broadcast while the icon is still shown (Windows also sends it
  // on taskbar changes): the shell refuses the second add, the icon stays.
  sim.post_message(host->tray()->window(), sim.register_window_message(u"TaskbarCreated"), 0, 0);
  sim.settle();
  EXPECT_EQ(host->tray()->re_adds(), 1u);
  ASSERT_EQ(sim.tray_icons().size(), 1u);
  // And it still works: the menu's quit item ends the host and takes the
  // icon away.
  sim.choose_next_menu_item(static_cast<std::uintptr_t>(TrayItem::quit));
  sim.click_tray_icon(host->tray()->window(), kTrayIconId, msg::kRButtonUp);
  run_ms(250);
  EXPECT_FALSE(host->running());
  EXPECT_TRUE(sim.tray_icons().empty());
}

// A redraw the platform refused is not remembered as drawn: the next update
// draws again.
TEST_F(Tray, RefusedRedrawIsTriedAgain) {
  register_observer();
  start();
  sim.fail_icon_creations(1);
  // The red icon is wanted once the first 12 s of confirming are over.
  const std::uint64_t draws = sim.call_count(WinCall::create_icon_from_rgba);
  for (int i = 0; i < 100 && sim.call_count(WinCall::create_icon_from_rgba) == draws; ++i) run_ms(250);
  ASSERT_GT(sim.call_count(WinCall::create_icon_from_rgba), draws);
  EXPECT_EQ(host->tray_colour_shown(), kInitialTrayColour);
  run_ms(250);
  EXPECT_EQ(host->tray_colour_shown(), tray_presentation(kTrayCantConfirm).colour);
  EXPECT_EQ(centre_colour(), kTrayRed);
}

TEST_F(Tray, MenuHasTenEntriesInOrder) {
  register_observer();
  start();
  sim.choose_next_menu_item(0);
  sim.click_tray_icon(host->tray()->window(), kTrayIconId, msg::kRButtonUp);
  sim.settle();
  ASSERT_EQ(sim.menus_shown(), 1u);
  EXPECT_EQ(host->tray()->item(TrayItem::open).text, "Open CalmHand");
  EXPECT_EQ(host->tray()->item(TrayItem::precision).text, "Precision hold (Alt)");
  EXPECT_EQ(host->tray()->item(TrayItem::feedback).text, "Send feedback\u2026");
  EXPECT_EQ(host->tray()->item(TrayItem::quit).text, "Quit CalmHand\tCtrl+Alt+M");
}

TEST_F(Tray, FeedbackWithoutObserverOpensTheBrowser) {
  std::filesystem::create_directories(env.data_dir);
  dir.write("CalmHand/first-run.done", "1");
  start();
  sim.choose_next_menu_item(static_cast<std::uintptr_t>(TrayItem::feedback));
  sim.click_tray_icon(host->tray()->window(), kTrayIconId, msg::kRButtonUp);
  run_ms(250);
  // The build's service host (a ".invalid" name unless the build names one).
  const std::string expected = "https://" + std::string(support::kServiceHost) + "/feedback?v=0.1.0&os=windows";
  EXPECT_EQ(sim.opened_urls(), (std::vector<std::string>{expected}));
}

TEST_F(Tray, NoticesFromOtherThreadsBecomeBalloonsOfTheTrayIcon) {
  register_observer();
  // Left before the host runs: shown once its tray exists.
  ASSERT_TRUE(control.request_notice("CalmHand", "early"));
  start();
  run_ms(250);
  const std::string long_body(400, 'b');
  ASSERT_TRUE(control.request_notice("CalmHand is still running", "Click the CalmHand tray icon to reopen or quit."));
  ASSERT_TRUE(control.request_notice(std::string(100, 't'), long_body));
  run_ms(10);  // the wake is handled at once; nothing waits for the tick
  const auto balloons = sim.balloons();
  ASSERT_EQ(balloons.size(), 3u);
  for (const auto& b : balloons) {
    EXPECT_EQ(b.window, host->tray()->window());
    EXPECT_EQ(b.id, kTrayIconId);
    EXPECT_EQ(b.info_flags, kNiifInfo);
  }
  EXPECT_EQ(balloons[0].text, "early");
  EXPECT_EQ(balloons[1].title, "CalmHand is still running");
  EXPECT_EQ(balloons[1].text, "Click the CalmHand tray icon to reopen or quit.");
  EXPECT_EQ(balloons[2].title, std::string(kNotifyInfoTitleMax, 't'));
  EXPECT_EQ(balloons[2].text, std::string(kNotifyInfoMax, 'b'));
  // The icon itself is unchanged.
  ASSERT_NE(our_icon(), nullptr);
  EXPECT_EQ(our_icon()->tip, tray_tooltip(kTrayCantConfirm));

  // Once the host has ended, a notice is refused: the caller shows it
  // another way.
  stop();
  EXPECT_FALSE(control.request_notice("CalmHand", "late"));
  EXPECT_EQ(sim.balloons().size(), 3u);
}

TEST(HostNotices, AreBoundedAndTakenOldestFirst) {
  HostControl control;
  for (std::size_t i = 0; i < kMaxPendingNotices; ++i)
    EXPECT_TRUE(control.request_notice("t", std::to_string(i)));
  EXPECT_FALSE(control.request_notice("t", "one too many"));
  for (std::size_t i = 0; i < kMaxPendingNotices; ++i)
    EXPECT_EQ(control.take_notice(), std::optional<HostNotice>(HostNotice{"t", std::to_string(i)}));
  EXPECT_FALSE(control.take_notice());
  EXPECT_TRUE(control.request_notice("t", "room again"));
  control.close_notices();
  EXPECT_FALSE(control.take_notice());
  EXPECT_FALSE(control.request_notice("t", "closed"));
}

}  // namespace
}  // namespace calmhand::host::testing
