// The simulated desktop's input stream: where events land, when the hook
// sees them, what injection does, and the fault knobs.

#include <gtest/gtest.h>

#include "calmhand/platform-windows/geometry.hpp"
#include "calmhand/platform-windows/sim/sim_desktop.hpp"

namespace calmhand::host::sim {
namespace {

// A hook that records what it saw and swallows while `swallow` is set.
struct RecordingHook {
  // The desktop is borrowed, not owned, and must outlive the hook's use of it.
  explicit RecordingHook(WinApi* desktop) : api(desktop) {}
  WinApi* api = nullptr;
  bool swallow = false;
  // Message and event of each call in the order of delivery, including the swallowed ones.
  std::vector<std::pair<std::uint32_t, MouseHookEvent>> seen;
  std::vector<ThreadId> threads;

  // The returned function captures this object by pointer, so the recorder must stay alive and at
  // the same address for as long as the hook can be called. Returning 1 ends the chain and keeps
  // the cursor where it is; otherwise the result of the next hook is passed on.
  MouseHookProc proc() {
    return [this](int code, std::uint32_t message, const MouseHookEvent& ev) -> LResult {
      seen.emplace_back(message, ev);
      // The cast is valid only because every test here passes a SimDesktop as the WinApi.
      threads.push_back(static_cast<SimDesktop*>(api)->thread_id_of_caller());
      if (swallow) return 1;
      return api->call_next_hook(code, message, ev);
    };
  }
};

// Takes coordinates on the 0 to 65535 scale of the whole virtual desktop, not pixels. The values
// fit the signed fields of MouseInput, so the casts lose nothing.
MouseInput absolute_move(std::uint32_t nx, std::uint32_t ny, std::uintptr_t extra) {
  MouseInput in;
  in.dx = static_cast<std::int32_t>(nx);
  in.dy = static_cast<std::int32_t>(ny);
  in.flags = kMouseEventAbsoluteDesktopMove;
  in.extra_info = extra;
  return in;
}

// The second display spans x 1920 to 3199 and y 200 to 919. At y 100 the move to x 1930 would
// leave both displays, so it stops at 1919; at y 250 the way across is open, and 500 more gives
// 2419.
TEST(SimInput, WithoutAHookMovesApplyAtOnceAndStayOnTheDisplays) {
  SimDesktop d(SimOptions{{{0, 0, 1920, 1080}, {1920, 200, 1280, 720}}, Point{1900, 100}});
  d.move_mouse(30, 0);  // into the gap above the second display
  EXPECT_EQ(d.cursor(), (Point{1919, 100}));
  d.move_mouse(0, 150);
  d.move_mouse(500, 0);
  EXPECT_EQ(d.cursor(), (Point{2419, 250}));
  d.move_mouse(5000, 5000);
  EXPECT_EQ(d.cursor(), (Point{3199, 919}));
  d.move_mouse(-100000, -100000);
  EXPECT_EQ(d.cursor(), (Point{0, 0}));
}

// With a hook installed a device move only joins the queue. Its target is worked out at delivery,
// from wherever the cursor then stands.
TEST(SimInput, HookedEventsWaitForRetrievalAndFollowTheCursorLeftBehind) {
  SimDesktop d;
  RecordingHook hook(&d);
  ASSERT_TRUE(d.set_mouse_hook(hook.proc(), ModuleHandle{}));
  d.move_mouse(10, 5);
  EXPECT_EQ(d.pending_input(), 1u);
  (void)d.cursor_pos();  // not a pumping call: nothing delivered
  // The queued move must show neither in the hook nor in the cursor, which is still at its
  // starting point.
  EXPECT_TRUE(hook.seen.empty());
  EXPECT_EQ(d.cursor(), (Point{960, 540}));

  d.settle();
  ASSERT_EQ(hook.seen.size(), 1u);
  EXPECT_EQ(hook.seen[0].first, msg::kMouseMove);
  EXPECT_EQ(hook.seen[0].second.pt, (Point{970, 545}));
  EXPECT_EQ(hook.seen[0].second.flags & kLlmhfInjected, 0u);
  EXPECT_EQ(d.cursor(), (Point{970, 545}));

  // Swallowed events leave the cursor alone, so the next relative move
  // starts from the same place.
  hook.swallow = true;
  // Both moves are queued before either is delivered. The first is swallowed at 970, so the second
  // also aims at 980 and not 990.
  d.move_mouse(10, 0);
  d.move_mouse(10, 0);
  d.settle();
  EXPECT_EQ(hook.seen[1].second.pt, (Point{980, 545}));
  EXPECT_EQ(hook.seen[2].second.pt, (Point{980, 545}));
  EXPECT_EQ(d.cursor(), (Point{970, 545}));
  // The desktop's own record keeps swallowed events too, so all three moves are in it.
  const auto events = d.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_TRUE(events[2].hooked);
  EXPECT_TRUE(events[2].swallowed);
}

TEST(SimInput, PumpingCallsDeliverPendingHookCalls) {
  SimDesktop d;
  RecordingHook hook(&d);
  ASSERT_TRUE(d.set_mouse_hook(hook.proc(), ModuleHandle{}));
  d.move_mouse(1, 1);
  NotifyIconData data;
  (void)d.notify_icon(NotifyAction::modify, data);  // fails, but talks to the shell first
  EXPECT_EQ(hook.seen.size(), 1u);
  d.move_mouse(1, 1);
  Message m;
  // False means that no message was waiting; the pending hook call runs inside this call all the
  // same.
  EXPECT_FALSE(d.peek_message(m, true));
  EXPECT_EQ(hook.seen.size(), 2u);
}

TEST(SimInput, ClipConfinesDeviceMoves) {
  SimDesktop d;
  d.set_clip(Rect{100, 100, 200, 200});
  // Setting the clip pulls the cursor in at once from (960, 540). The right and bottom edges are
  // exclusive, so 199 is the last pixel.
  EXPECT_EQ(d.cursor(), (Point{199, 199}));
  d.move_mouse(-500, 20);
  // x would become -301 and is held at 100; y would become 219 and is held at 199.
  EXPECT_EQ(d.cursor(), (Point{100, 199}));
  EXPECT_EQ(d.clip_cursor_rect(), std::optional<Rect>(Rect{100, 100, 200, 200}));
  d.set_clip(std::nullopt);
  // With nothing confined the clip reads as the whole virtual screen, not as an empty result.
  EXPECT_EQ(d.clip_cursor_rect(), std::optional<Rect>(Rect{0, 0, 1920, 1080}));
}

// A virtualized process reads the clip in its own coordinates, those of the
// virtual-screen metrics, also when nothing is confined.
TEST(SimInput, VirtualizedProcessReadsTheClipInItsOwnCoordinates) {
  SimDesktop d(SimOptions{{{-1920, 0, 1920, 1080}, {0, 0, 3840, 2160}}});
  // The true desktop is 5760 by 2160 and the reported one 3840 by 1440, so coordinates shrink to
  // two thirds.
  d.set_reported_virtual_screen(Rect{-1280, 0, 2560, 1440});
  EXPECT_EQ(d.clip_cursor_rect(), std::optional<Rect>(Rect{-1280, 0, 2560, 1440}));
  d.set_clip(Rect{0, 0, 3840, 2160});
  EXPECT_EQ(d.clip_cursor_rect(), std::optional<Rect>(Rect{0, 0, 2560, 1440}));
  d.set_clip(Rect{-960, 300, 1920, 1081});
  // -960 becomes -640, 300 becomes 200 and 1920 becomes 1280. The bottom edge, 1081, comes to
  // 720.67 and reads as 721, so the result isn't simply cut off.
  EXPECT_EQ(d.clip_cursor_rect(), std::optional<Rect>(Rect{-640, 200, 1280, 721}));
  d.set_reported_virtual_screen(std::nullopt);
  EXPECT_EQ(d.clip_cursor_rect(), std::optional<Rect>(Rect{-960, 300, 1920, 1081}));
}

// The simulation's own mapping agrees with the host's pixel rule on every
// geometry, so an injected target lands on the pixel the host chose.
TEST(SimInput, InjectedMovesLandWhereTheHostRuleSays) {
  const std::vector<std::vector<SimDisplay>> layouts = {
      {{0, 0, 1920, 1080}},
      {{0, 0, 1920, 1080}, {-1280, 0, 1280, 1024}},
      {{0, 0, 2560, 1440}, {2560, -400, 1080, 1920}},
      {{0, 0, 1366, 768}},
  };
  for (const auto& layout : layouts) {
    SimDesktop d(SimOptions{layout});
    const GeometryReading r = read_desktop_geometry(d, {}, false);
    for (std::int32_t x = whole_origin_x(r.geometry); x < whole_origin_x(r.geometry) + whole_size_x(r.geometry);
         x += 37) {
      // Row 300 lies on a display in every column of these layouts, so the clamp leaves the point
      // as it is.
      const Point want = clamp_to_desktop(r.geometry, false, {}, Point{x, 300});
      const NormalisedTarget t = pixel_to_normalised(r.geometry, want);
      const MouseInput in = absolute_move(t.nx, t.ny, 0);
      // No hook is installed, so the move applies inside this call and the cursor can be checked
      // without settling.
      ASSERT_EQ(d.send_input({&in, 1}), 1u);
      ASSERT_EQ(d.cursor(), want) << x;
    }
  }
}

TEST(SimInput, InjectedEventsCarryTheirWordAndTheInjectedFlag) {
  SimDesktop d;
  RecordingHook hook(&d);
  ASSERT_TRUE(d.set_mouse_hook(hook.proc(), ModuleHandle{}));
  // Zero shows that the injected flag doesn't depend on the word, and the all-ones value fills the
  // full pointer width, so a word cut short on the way would be noticed.
  const std::uintptr_t words[] = {0, 0x4A170005u, 0xFF515700u, ~std::uintptr_t{0}};
  for (const std::uintptr_t w : words) {
    const MouseInput in = absolute_move(100, 200, w);
    ASSERT_EQ(d.send_input({&in, 1}), 1u);
  }
  d.settle();
  ASSERT_EQ(hook.seen.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(hook.seen[i].second.extra_info, words[i]);
    EXPECT_EQ(hook.seen[i].second.flags & kLlmhfInjected, kLlmhfInjected);
  }
  // A real move carries no word.
  d.move_mouse(1, 0);
  d.settle();
  // The word alone can't tell this move from the first injected one, which also carried 0; only
  // the flag does.
  EXPECT_EQ(hook.seen.back().second.extra_info, 0u);
}

// The expected return value and the expected events are kept apart because a fault can make them
// disagree: a dropped call reports 2 inputs sent and produces none.
struct FaultCase {
  const char* name;
  SendInputBehaviour behaviour;
  std::uint32_t want_result;
  std::uint32_t want_error;
  std::size_t want_events;
  Point want_cursor;
};

TEST(SimInput, SendInputFaults) {
  // The two inputs aim at opposite corners, so the final cursor tells which of them took effect:
  // (0, 0) for the first alone, (1919, 1079) for both. The displaced case shifts that last point
  // by (-3, -2) to (1916, 1077).
  const MouseInput two[] = {absolute_move(0, 0, 1), absolute_move(65535, 65535, 2)};
  const FaultCase cases[] = {
      {"normal", {}, 2, 0, 2, {1919, 1079}},
      {"fails", {SendInputFault::fail, 5}, 0, 5, 0, {960, 540}},
      {"partial", {SendInputFault::partial, 87, 1}, 1, 87, 1, {0, 0}},
      {"dropped", {SendInputFault::drop}, 2, 0, 0, {960, 540}},
      {"displaced", {SendInputFault::displace, 0, 0, Point{-3, -2}}, 2, 0, 2, {1916, 1077}},
  };
  for (const FaultCase& c : cases) {
    // A new desktop for each case puts the cursor back at (960, 540), the expected place when
    // nothing moves.
    SimDesktop d;
    d.script_send_input(c.behaviour);
    EXPECT_EQ(d.send_input(two), c.want_result) << c.name;
    EXPECT_EQ(d.last_error(), c.want_error) << c.name;
    EXPECT_EQ(d.events().size(), c.want_events) << c.name;
    EXPECT_EQ(d.cursor(), c.want_cursor) << c.name;
    // This records what the caller handed over, so it holds both inputs even when the call fails
    // or drops them.
    EXPECT_EQ(d.sent_inputs().size(), 2u) << c.name;
    // Scripted behaviour is used once.
    EXPECT_EQ(d.send_input({two, 1}), 1u) << c.name;
  }
  SimDesktop d;
  // Unlike a scripted behaviour, this one stays in force, so the second call fails as well.
  d.set_send_input_behaviour({SendInputFault::fail, 5});
  EXPECT_EQ(d.send_input(two), 0u);
  EXPECT_EQ(d.send_input(two), 0u);
}

TEST(SimInput, SilentlyRemovedHookIsNotCalledAgain) {
  SimDesktop d;
  RecordingHook hook(&d);
  const HookHandle h = d.set_mouse_hook(hook.proc(), ModuleHandle{});
  // Queued while the hook is still installed, so the removal finds an event waiting.
  d.move_mouse(5, 0);
  d.remove_hooks_silently();
  EXPECT_EQ(d.cursor(), (Point{965, 540}));  // what waited goes on without the hook
  d.move_mouse(5, 0);
  d.settle();
  EXPECT_TRUE(hook.seen.empty());
  EXPECT_EQ(d.cursor(), (Point{970, 540}));
  EXPECT_EQ(d.live_hook_count(), 0u);
  // The handle went stale with the silent removal, so the owner learns of it here only by a failed
  // unhook.
  EXPECT_FALSE(d.unhook_mouse_hook(h));
}

TEST(SimInput, HookInstallFailuresThenSuccess) {
  SimDesktop d;
  RecordingHook hook(&d);
  // The next two installs fail with this error code and the third goes through.
  d.fail_hook_installs(2, 1428);
  EXPECT_FALSE(d.set_mouse_hook(hook.proc(), ModuleHandle{}));
  EXPECT_EQ(d.last_error(), 1428u);
  EXPECT_FALSE(d.set_mouse_hook(hook.proc(), ModuleHandle{}));
  const HookHandle h = d.set_mouse_hook(hook.proc(), ModuleHandle{});
  ASSERT_TRUE(h);
  EXPECT_NE(h.value, kAllOnesHandle);
  // Only successful installs are counted: three attempts, one install.
  EXPECT_EQ(d.hook_install_count(), 1u);
  EXPECT_TRUE(d.unhook_mouse_hook(h));
  // A handle can be released only once.
  EXPECT_FALSE(d.unhook_mouse_hook(h));
}

// Each hook has to call the next one itself; otherwise the older hook would not run. Both pass the
// event on here, so the cursor moves too.
TEST(SimInput, HookChainNewestFirst) {
  SimDesktop d;
  std::vector<int> order;
  ASSERT_TRUE(d.set_mouse_hook(
      [&](int code, std::uint32_t m, const MouseHookEvent& e) -> LResult {
        order.push_back(1);
        return d.call_next_hook(code, m, e);
      },
      {}));
  ASSERT_TRUE(d.set_mouse_hook(
      [&](int code, std::uint32_t m, const MouseHookEvent& e) -> LResult {
        order.push_back(2);
        return d.call_next_hook(code, m, e);
      },
      {}));
  d.move_mouse(1, 0);
  d.settle();
  EXPECT_EQ(order, (std::vector<int>{2, 1}));
  EXPECT_EQ(d.cursor(), (Point{961, 540}));
}

TEST(SimInput, ButtonsAndWheelGoThroughTheHook) {
  SimDesktop d;
  RecordingHook hook(&d);
  ASSERT_TRUE(d.set_mouse_hook(hook.proc(), ModuleHandle{}));
  // A click queues a press and a release, while press_button queues the press alone, so three
  // calls lead to four messages.
  d.click(MouseButton::left);
  d.press_button(MouseButton::right);
  d.wheel(-120);
  d.settle();
  std::vector<std::uint32_t> messages;
  for (const auto& [m, e] : hook.seen) messages.push_back(m);
  EXPECT_EQ(messages, (std::vector<std::uint32_t>{msg::kLButtonDown, msg::kLButtonUp, msg::kRButtonDown,
                                                  msg::kMouseWheel}));
  // The wheel step sits in the upper 16 bits: -120 becomes 0xFF880000.
  EXPECT_EQ(hook.seen[3].second.mouse_data, static_cast<std::uint32_t>(-120) << 16);
  EXPECT_EQ(hook.seen[0].second.pt, (Point{960, 540}));
}

TEST(SimInput, ClocksFollowVirtualTime) {
  SimDesktop d;
  const std::uint64_t tick0 = d.tick_count64();
  const std::int64_t qpc0 = d.performance_counter();
  d.advance_us(2'500);
  // The tick counts whole milliseconds, so 2,500 microseconds add 2, while the finer counter below
  // gains 25,000.
  EXPECT_EQ(d.tick_count64(), tick0 + 2);
  EXPECT_EQ(d.performance_counter() - qpc0, 25'000);  // 10 MHz
  EXPECT_EQ(d.performance_frequency(), std::optional<std::int64_t>(10'000'000));
  d.set_performance_frequency(0);
  // A frequency of zero is reported as no value, which spares callers a division by zero.
  EXPECT_FALSE(d.performance_frequency().has_value());

  d.set_system_time_unix_ms(1'000);
  EXPECT_EQ(unix_ms_from_file_time(d.system_time_file_time()), 1'000u);
  d.set_system_time_unix_ms(-5'000);
  // Five seconds before 1970 has no unsigned Unix time, so the conversion stops at 0.
  EXPECT_EQ(unix_ms_from_file_time(d.system_time_file_time()), 0u);
}

TEST(SimInput, EventTimeWrapsAt32Bits) {
  SimDesktop d;
  RecordingHook hook(&d);
  ASSERT_TRUE(d.set_mouse_hook(hook.proc(), ModuleHandle{}));
  const auto tick32 = static_cast<std::uint32_t>(d.tick_count64());
  d.set_event_time_offset(0xFFFFFFFFu - tick32 - 3);  // event time 2^32 - 4 now
  d.move_mouse(1, 0);
  d.advance_ms(8);
  d.move_mouse(1, 0);
  // Both events are delivered only now, yet their times differ by 8: the stamp is taken when the
  // input is made, not when the hook hears of it.
  d.settle();
  ASSERT_EQ(hook.seen.size(), 2u);
  EXPECT_EQ(hook.seen[0].second.time, 0xFFFFFFFCu);
  EXPECT_EQ(hook.seen[1].second.time, 4u);
  // Unsigned subtraction gives the true gap across the wrap: 4 minus 0xFFFFFFFC is 8. Comparing
  // the two times directly would put the later event first.
  EXPECT_EQ(hook.seen[1].second.time - hook.seen[0].second.time, 8u);
}

// The system's last-input time moves with all input, also past a hook that
// no longer hears anything (the case the liveness probe is for).
TEST(SimInput, LastInputTickFollowsAllInput) {
  SimDesktop d;
  RecordingHook hook(&d);
  ASSERT_TRUE(d.set_mouse_hook(hook.proc(), ModuleHandle{}));
  const auto start = d.last_input_tick();
  ASSERT_TRUE(start.has_value());
  d.advance_ms(30'000);
  EXPECT_EQ(d.last_input_tick(), start);  // idle: nothing moves it
  // From here the input no longer reaches the hook, but the last-input time must still follow it.
  d.remove_hooks_silently();
  d.move_mouse(3, 0);
  d.settle();
  EXPECT_TRUE(hook.seen.empty());
  // The move came 30,000 ms after the start with no input in between, so the time jumps by the
  // whole idle span.
  EXPECT_EQ(d.last_input_tick(), std::optional<std::uint32_t>(*start + 30'000));
  d.advance_ms(1'000);
  const MouseInput in = absolute_move(5, 5, 0);
  (void)d.send_input({&in, 1});  // injected input counts too
  EXPECT_EQ(d.last_input_tick(), std::optional<std::uint32_t>(*start + 31'000));
  d.set_key_down(kVkMenu, true);
  // The high bit of the 16-bit key state means that the key is down.
  EXPECT_EQ(d.async_key_state(kVkMenu) & 0x8000, 0x8000);
  d.set_last_input_tick(7u);
  EXPECT_EQ(d.last_input_tick(), std::optional<std::uint32_t>(7u));
  // A failed query gives no value, even though a tick was set just before.
  d.fail_last_input_info(true);
  EXPECT_FALSE(d.last_input_tick().has_value());
}

TEST(SimInput, StrictModeRecordsCallsWhileTheLoopStateIsHeld) {
  SimDesktop d;
  bool held = false;
  // The probe reads the flag by reference, so the assignments below decide which calls count as
  // made while the state is held.
  d.set_loop_state_probe([&] { return held; });
  (void)d.tick_count64();
  held = true;
  (void)d.tick_count64();
  (void)d.async_key_state(kVkMenu);
  Message m;
  (void)d.peek_message(m, true);
  held = false;
  (void)d.peek_message(m, true);
  const auto all = d.calls_while_held();
  // The tick, key and peek calls made while the flag was set; the first tick and the last peek
  // fall outside it.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].call, WinCall::tick_count64);
  const auto pumping = d.pumping_calls_while_held();
  // Of those three only peek_message can run hook calls, which could re-enter the loop while its
  // state is held.
  ASSERT_EQ(pumping.size(), 1u);
  EXPECT_EQ(pumping[0].call, WinCall::peek_message);
  // The plain call count ignores the flag, so it includes the peek made after the release.
  EXPECT_EQ(d.call_count(WinCall::peek_message), 2u);
}

}  // namespace
}  // namespace calmhand::host::sim
