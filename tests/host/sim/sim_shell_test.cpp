// The simulated desktop's shell: hotkeys, windows, the notification area,
// icons, menus, dialogs and exit.

#include <gtest/gtest.h>

#include "calmhand/platform-windows/sim/sim_desktop.hpp"

namespace calmhand::host::sim {
namespace {

TEST(SimShell, HotkeyTakenByAnotherProgram) {
  SimDesktop d;
  d.take_hotkey(kModControl | kModAlt, kVkM);
  // The no-repeat flag does not make a different hotkey: Ctrl+Alt+M is refused with the flag
  // although it was taken without it.
  EXPECT_FALSE(d.register_hotkey(WindowHandle{}, 1, kModControl | kModAlt | kModNoRepeat, kVkM));
  EXPECT_EQ(d.last_error(), kErrorHotkeyAlreadyRegistered);
  ASSERT_TRUE(d.register_hotkey(WindowHandle{}, 1, kModControl | kModAlt | kModShift | kModNoRepeat, kVkM));
  // The conflict is about the key combination, not the identifier: 3 is unused, but these keys
  // already belong to 1.
  EXPECT_FALSE(d.register_hotkey(WindowHandle{}, 3, kModControl | kModAlt | kModShift, kVkM));  // ours now

  // press_hotkey returns true only when the combination is registered through this desktop, so
  // another program's hotkey gives false.
  EXPECT_FALSE(d.press_hotkey(kModControl | kModAlt, kVkM));  // the other program's
  ASSERT_TRUE(d.press_hotkey(kModControl | kModAlt | kModShift, kVkM));
  Message m;
  ASSERT_TRUE(d.peek_message(m, true));
  EXPECT_EQ(m.message, msg::kHotkey);
  // wparam carries the identifier given at registration. The hotkey was registered without a
  // window, so the message arrives in the thread's queue with an empty window.
  EXPECT_EQ(m.wparam, 1u);
  EXPECT_FALSE(m.window);

  ASSERT_EQ(d.hotkeys().size(), 1u);
  EXPECT_TRUE(d.unregister_hotkey(WindowHandle{}, 1));
  EXPECT_FALSE(d.unregister_hotkey(WindowHandle{}, 1));
  EXPECT_FALSE(d.press_hotkey(kModControl | kModAlt | kModShift, kVkM));
}

TEST(SimShell, WindowsAndClasses) {
  SimDesktop d;
  std::vector<std::uint32_t> seen;
  const ModuleHandle module = *d.module_handle();
  // Creation fails for a class name that was never registered.
  EXPECT_FALSE(d.create_window(u"Missing", u"", 0, {}, {}, {}, module));
  ASSERT_TRUE(d.register_window_class(module, u"C", [&](WindowHandle, std::uint32_t m, WParam, LParam) -> LResult {
    seen.push_back(m);
    return 0;
  }));
  // The name alone decides: a second registration fails even though it brings a different
  // procedure.
  EXPECT_FALSE(d.register_window_class(module, u"C", {}));
  EXPECT_EQ(d.last_error(), kErrorClassAlreadyExists);
  const WindowHandle w = d.create_window(u"C", u"C", 0, {}, {}, {}, module);
  ASSERT_TRUE(w);
  EXPECT_EQ(d.window_class(w), std::optional<std::u16string>(u"C"));
  // A posted message waits in the queue and reaches the procedure only through get_message and
  // dispatch_message.
  ASSERT_TRUE(d.post_message(w, 0x401, 7, 8));
  Message m;
  ASSERT_EQ(d.get_message(m), 1);
  EXPECT_EQ(m.window, w);
  d.dispatch_message(m);
  EXPECT_TRUE(d.destroy_window(w));
  EXPECT_FALSE(d.destroy_window(w));
  // Create and destroy are not retrieved by this test, so they reach the procedure from within
  // create_window and destroy_window. The failed second destroy adds nothing.
  EXPECT_EQ(seen, (std::vector<std::uint32_t>{msg::kCreate, 0x401, msg::kDestroy}));

  // The class is still registered, so this failure comes from the script alone.
  d.fail_window_creation(u"C");
  EXPECT_FALSE(d.create_window(u"C", u"C", 0, {}, {}, {}, module));
  d.fail_module_handle(true);
  EXPECT_FALSE(d.module_handle().has_value());
  // The same text has to give the same number each time, since that is how separate callers agree
  // on a registered message.
  EXPECT_EQ(d.register_window_message(u"TaskbarCreated"), d.register_window_message(u"TaskbarCreated"));
}

TEST(SimShell, TrayAddFailsThenSucceedsAndRecordsTexts) {
  SimDesktop d;
  const ModuleHandle module = *d.module_handle();
  ASSERT_TRUE(d.register_window_class(module, u"Tray", {}));
  const WindowHandle w = d.create_window(u"Tray", u"", 0, {}, {}, {}, module);
  NotifyIconData data;
  data.window = w;
  data.id = 1;
  data.flags = kNifMessage | kNifTip | kNifIcon;
  data.callback_message = msg::kApp + 7;
  // Longer than a tip may be. The add still succeeds and the stored text is cut to kNotifyTipMax.
  data.tip = std::u16string(200, u'x');
  // Exactly the next two adds fail; the third, with unchanged data, succeeds. That is the sequence
  // a retrying caller sees.
  d.fail_tray_adds(2);
  EXPECT_FALSE(d.notify_icon(NotifyAction::add, data));
  EXPECT_FALSE(d.notify_icon(NotifyAction::add, data));
  ASSERT_TRUE(d.notify_icon(NotifyAction::add, data));
  EXPECT_FALSE(d.notify_icon(NotifyAction::add, data));  // already there
  ASSERT_EQ(d.tray_icons().size(), 1u);
  EXPECT_EQ(d.tray_icons()[0].tip.size(), kNotifyTipMax);

  // The flags say which fields count, so this modify concerns the balloon only although the tip
  // and icon fields are still filled in.
  data.flags = kNifInfo;
  data.info = u"Find its icon";
  data.info_title = u"CalmHand is running";
  data.info_flags = kNiifInfo;
  ASSERT_TRUE(d.notify_icon(NotifyAction::modify, data));
  ASSERT_EQ(d.balloons().size(), 1u);
  EXPECT_EQ(d.balloons()[0].title, "CalmHand is running");

  // A click comes back as the callback message chosen at the add, with the mouse message in
  // lparam.
  ASSERT_TRUE(d.click_tray_icon(w, 1, msg::kLButtonUp));
  Message m;
  ASSERT_TRUE(d.peek_message(m, true));
  EXPECT_EQ(m.message, msg::kApp + 7);
  EXPECT_EQ(m.lparam, static_cast<LParam>(msg::kLButtonUp));

  EXPECT_TRUE(d.notify_icon(NotifyAction::remove, data));
  EXPECT_FALSE(d.notify_icon(NotifyAction::remove, data));
}

// Explorer restarting empties the notification area and tells top-level
// windows (not message-only ones) so they can add their icons again.
TEST(SimShell, ShellRestart) {
  SimDesktop d;
  const ModuleHandle module = *d.module_handle();
  // Fetched before the class is registered because the procedure compares each message with it.
  const std::uint32_t taskbar_created = d.register_window_message(u"TaskbarCreated");
  std::vector<std::pair<std::uintptr_t, std::uint32_t>> got;
  ASSERT_TRUE(d.register_window_class(module, u"W", [&](WindowHandle w, std::uint32_t m, WParam, LParam) -> LResult {
    // Only the restart broadcast is recorded; messages sent while the windows are created would
    // otherwise show up in the list.
    if (m == taskbar_created) got.emplace_back(w.value, m);
    return 0;
  }));
  const WindowHandle top = d.create_window(u"W", u"", 0, {}, {}, {}, module);
  const WindowHandle hidden = d.create_window(u"W", u"", 0, {}, {}, kMessageOnlyParent, module);
  NotifyIconData data;
  // The icon belongs to the message-only window, which is the one that hears nothing of the
  // restart. Whoever owns such an icon has to learn of it through a top-level window.
  data.window = hidden;
  data.id = 1;
  ASSERT_TRUE(d.notify_icon(NotifyAction::add, data));
  d.restart_shell();
  // The icons are gone before any message is handled; the broadcast is checked only after the
  // settle.
  EXPECT_TRUE(d.tray_icons().empty());
  d.settle();
  EXPECT_EQ(got, (std::vector<std::pair<std::uintptr_t, std::uint32_t>>{{top.value, taskbar_created}}));
}

TEST(SimShell, IconsFromPixels) {
  SimDesktop d;
  std::vector<std::uint8_t> pixels(32 * 32 * 4, 0);
  // One nonzero byte, so the comparison below cannot be met by a buffer that was merely zeroed.
  pixels[0] = 229;
  const IconHandle icon = d.create_icon_from_rgba(32, 32, pixels);
  ASSERT_TRUE(icon);
  EXPECT_EQ(d.icon_pixels(icon), pixels);
  // The buffer has to match the size exactly: 32 by 31 needs 3968 bytes and this one holds 4096.
  EXPECT_FALSE(d.create_icon_from_rgba(32, 31, pixels));
  d.fail_icon_creations(1);
  EXPECT_FALSE(d.create_icon_from_rgba(32, 32, pixels));
  EXPECT_TRUE(d.create_icon_from_rgba(32, 32, pixels));
  EXPECT_TRUE(d.destroy_icon(icon));
  // Two icons were created and one destroyed. The refused and failed creations do not count, and
  // the second icon stays alive although its handle was dropped.
  EXPECT_EQ(d.live_icon_count(), 1u);
  EXPECT_TRUE(d.load_system_icon(kIdiInformation));
}

TEST(SimShell, MenusAndChoices) {
  SimDesktop d;
  const MenuHandle menu = d.create_popup_menu();
  ASSERT_TRUE(menu);
  ASSERT_TRUE(d.append_menu(menu, kMfString, 1, u"Open CalmHand"));
  ASSERT_TRUE(d.append_menu(menu, kMfSeparator, 0, u""));
  ASSERT_TRUE(d.append_menu(menu, kMfString | kMfGrayed, 2, u"Ready \u2014 watching"));
  // Starts checked and with a shortcut after the tab; the two calls below change both, and the
  // items are read only afterwards.
  ASSERT_TRUE(d.append_menu(menu, kMfString | kMfChecked, 3, u"Steadying on\tCtrl+Alt+P"));
  ASSERT_TRUE(d.set_menu_item_text(menu, 3, u"Steadying on"));
  ASSERT_TRUE(d.check_menu_item(menu, 3, false));
  const auto items = d.menu_items(menu);
  ASSERT_EQ(items.size(), 4u);
  EXPECT_TRUE(items[1].separator());
  EXPECT_FALSE(items[2].enabled());
  EXPECT_EQ(items[2].text, "Ready \xE2\x80\x94 watching");
  EXPECT_EQ(items[3].text, "Steadying on");
  EXPECT_FALSE(items[3].checked);

  // Without a scripted choice the menu counts as dismissed and returns 0, so no real item may use
  // 0 as its identifier.
  EXPECT_EQ(d.track_popup_menu(menu, {}, {}), 0u);  // dismissed
  // The choice is an identifier, not a position: position 1 is the separator.
  d.choose_next_menu_item(1);
  EXPECT_EQ(d.track_popup_menu(menu, {}, {}), 1u);
  d.choose_next_menu_item(2);  // greyed: cannot be chosen
  EXPECT_EQ(d.track_popup_menu(menu, {}, {}), 0u);
  // Each showing counts, including the dismissed one and the one with the greyed choice.
  EXPECT_EQ(d.menus_shown(), 3u);
  EXPECT_TRUE(d.destroy_menu(menu));
  d.fail_menu_creation(true);
  EXPECT_FALSE(d.create_popup_menu());
}

TEST(SimShell, MessageBoxBrowserAndExit) {
  SimDesktop d;
  EXPECT_EQ(d.message_box({}, u"CalmHand could not create its tray icon", u"CalmHand could not start",
                          kMbIconError | kMbOk),
            kIdOk);
  ASSERT_EQ(d.message_boxes().size(), 1u);
  EXPECT_EQ(d.message_boxes()[0].caption, "CalmHand could not start");
  // kMbOk is zero, so combining it with the icon flag leaves the icon flag alone.
  EXPECT_EQ(d.message_boxes()[0].flags, kMbIconError);
  EXPECT_TRUE(d.shell_open(u"https://example.invalid/feedback?v=0.1.0&os=windows"));
  EXPECT_EQ(d.opened_urls(), (std::vector<std::string>{"https://example.invalid/feedback?v=0.1.0&os=windows"}));
  // exit_process ends by throwing, which lets the test carry on. Reaching the line after it means
  // the call returned, and that is the failure.
  try {
    d.exit_process(1);
    FAIL() << "exit_process returned";
  } catch (const ProcessExited& e) {
    EXPECT_EQ(e.code(), 1u);
  }
  // The code is also kept on the desktop, for callers that never see the exception.
  EXPECT_EQ(d.exit_code(), std::optional<std::uint32_t>(1u));
}

TEST(SimShell, DpiPriorityAndDescription) {
  SimDesktop d;
  EXPECT_TRUE(d.set_dpi_awareness_per_monitor_v2());
  // The switch stays on until it is turned off, unlike the failures that are given as a count.
  d.fail_dpi_awareness(true);
  EXPECT_FALSE(d.set_dpi_awareness_per_monitor_v2());
  EXPECT_TRUE(d.set_thread_priority(kThreadPriorityTimeCritical));
  EXPECT_EQ(d.thread_priority(d.thread_id_of_caller()), kThreadPriorityTimeCritical);
  d.fail_thread_priority(true);
  EXPECT_FALSE(d.set_thread_priority(kThreadPriorityNormal));
  // A failed call leaves the earlier priority in place.
  EXPECT_EQ(d.thread_priority(d.thread_id_of_caller()), kThreadPriorityTimeCritical);
  EXPECT_TRUE(d.set_thread_description(u"calmhand-win32-host"));
  EXPECT_EQ(d.thread_description(d.thread_id_of_caller()), u"calmhand-win32-host");
}

}  // namespace
}  // namespace calmhand::host::sim
