// The simulated desktop's message side: queues and their order, coalesced
// timers, virtual waiting, settle steps, broadcasts and a host loop on a
// real thread.

#include <gtest/gtest.h>

#include <thread>

#include "calmhand/platform-windows/sim/sim_desktop.hpp"

namespace calmhand::host::sim {
namespace {

// Retrieval goes by kind, not by age: the timer is due first and the quit is requested before the
// wake is posted, yet the posted message comes out first, then the quit, then the timer.
TEST(SimLoop, PostedThenQuitThenTimers) {
  SimDesktop d;
  const TimerId timer = d.set_timer(25);
  ASSERT_NE(timer, 0u);
  // 30 ms is past the 25 ms period, so the timer is already due before anything else is queued.
  d.advance_ms(30);
  d.post_quit_message(3);
  ASSERT_TRUE(d.post_thread_message(d.thread_id_of_caller(), msg::kHostWake, 1, 2));
  Message m;
  ASSERT_EQ(d.get_message(m), 1);
  EXPECT_EQ(m.message, msg::kHostWake);
  EXPECT_EQ(m.wparam, 1u);
  EXPECT_EQ(m.lparam, 2);
  // Quit is reported by the return value 0, with the exit code in wparam. It does not close the
  // queue: the next call still returns the timer.
  EXPECT_EQ(d.get_message(m), 0);
  EXPECT_EQ(m.message, msg::kQuit);
  EXPECT_EQ(m.wparam, 3u);
  ASSERT_EQ(d.get_message(m), 1);
  EXPECT_EQ(m.message, msg::kTimer);
  EXPECT_EQ(m.wparam, timer);
}

TEST(SimLoop, TimerExpiriesCoalesceWhileNobodyRetrieves) {
  SimDesktop d;
  const TimerId timer = d.set_timer(25);
  // 1000 ms covers 40 periods of 25 ms, yet only one timer message is there to retrieve.
  d.advance_ms(1000);
  Message m;
  ASSERT_TRUE(d.peek_message(m, true));
  EXPECT_EQ(m.wparam, timer);
  EXPECT_FALSE(d.peek_message(m, true));
  ASSERT_TRUE(d.kill_timer(timer));
  EXPECT_FALSE(d.kill_timer(timer));
  // Another 1000 ms after the kill shows that a removed timer produces nothing more.
  d.advance_ms(1000);
  EXPECT_FALSE(d.peek_message(m, true));
}

TEST(SimLoop, ScriptedTimerIdentifiers) {
  SimDesktop d;
  // Each set_timer call takes the next scripted value. Zero plays a failed call, and the repeated
  // 9 plays a system that hands out an identifier still in use.
  d.script_timer_ids({0, 9, 9});
  EXPECT_EQ(d.set_timer(250), 0u);
  EXPECT_EQ(d.last_error(), kErrorNotEnoughMemory);
  EXPECT_EQ(d.set_timer(250), 9u);
  EXPECT_EQ(d.set_timer(25), 9u);  // the same one again: replaced
  EXPECT_EQ(d.timer_count(), 1u);
  // The script is used up here, so identifiers come from the desktop again and have to be nonzero
  // and distinct.
  const TimerId a = d.set_timer(250);
  const TimerId b = d.set_timer(25);
  EXPECT_NE(a, 0u);
  EXPECT_NE(a, b);
}

TEST(SimLoop, DrivingThreadWaitsInVirtualTimeForItsTimer) {
  SimDesktop d;
  const TimerId control = d.set_timer(250);
  const TimerId state = d.set_timer(25);
  const std::uint64_t t0 = d.now_us();
  Message m;
  int control_ticks = 0;
  int state_ticks = 0;
  // With no message ready, get_message moves the virtual clock to the next due timer, so this loop
  // takes no real second. It ends as soon as the clock reads 1000 ms, which is after the first of
  // the two messages due then.
  while (d.now_us() - t0 < 1'000'000) {
    ASSERT_EQ(d.get_message(m), 1);
    ASSERT_EQ(m.message, msg::kTimer);
    if (m.wparam == control) ++control_ticks;
    if (m.wparam == state) ++state_ticks;
  }
  while (d.peek_message(m, true)) {  // both fell due at 1000 ms
    if (m.wparam == state) ++state_ticks;
  }
  // Control ticks fall at 250, 500, 750 and 1000 ms. The drain above counts state ticks only, so a
  // total of 4 also requires the control timer, set first, to be delivered first at 1000 ms. The
  // state timer has 39 ticks by 975 ms and gets its 40th from the drain.
  EXPECT_EQ(control_ticks, 4);
  EXPECT_EQ(state_ticks, 40);
}

TEST(SimLoop, NothingToWaitForIsAnError) {
  SimDesktop d;
  Message m;
  // No message and no timer means virtual time has nothing to move to, so the call throws instead
  // of hanging the test.
  EXPECT_THROW(d.get_message(m), WouldBlockForever);
  // The scripted failure takes precedence over the empty queue: the same call now returns -1 and
  // does not throw.
  d.fail_next_get_message();
  EXPECT_EQ(d.get_message(m), -1);
}

// A host loop registered as a pump step runs whenever a message is there;
// the injector's step runs at every settle.
TEST(SimLoop, SettleRunsPumpAndInjectorSteps) {
  SimDesktop d;
  const ThreadId host = d.thread_id_of_caller();
  std::vector<std::uint32_t> handled;
  d.add_pump_step(host, [&] {
    Message m;
    if (d.get_message(m) > 0) handled.push_back(m.message);
  });
  bool target_waiting = false;
  int sends = 0;
  d.add_settle_step([&] {
    if (!target_waiting) return false;
    // Cleared before sending, so one swallowed move leads to exactly one injection however many
    // passes the settle makes.
    target_waiting = false;
    MouseInput in;
    in.flags = kMouseEventAbsoluteDesktopMove;
    // Half of the 0 to 65535 absolute range on both axes, which lands at 960, 540 on the default
    // desktop.
    in.dx = 32768;
    in.dy = 32768;
    ++sends;
    return d.send_input({&in, 1}) == 1;
  });
  int hook_calls = 0;
  ASSERT_TRUE(d.set_mouse_hook(
      [&](int code, std::uint32_t m, const MouseHookEvent& e) -> LResult {
        ++hook_calls;
        // The injected move has to pass through. Swallowing it as well would raise target_waiting
        // again, and each injection would ask for the next.
        if ((e.flags & kLlmhfInjected) != 0) return d.call_next_hook(code, m, e);
        target_waiting = true;  // swallow the real move and ask for an injection
        return 1;
      },
      {}));
  (void)d.set_timer(250);
  d.move_mouse(100, 0);
  d.settle();
  // One call for the real move and one for the injected one.
  EXPECT_EQ(hook_calls, 2);
  EXPECT_EQ(sends, 1);
  EXPECT_EQ(d.cursor(), (Point{960, 540}));
  // Two periods of 250 ms give two messages, not one coalesced message, because the pump step
  // retrieves the first before the second falls due.
  d.advance_ms(500);
  EXPECT_EQ(handled, (std::vector<std::uint32_t>{msg::kTimer, msg::kTimer}));
}

TEST(SimLoop, DisplayChangeReachesTopLevelWindowsOnly) {
  SimDesktop d;
  std::vector<std::pair<std::uintptr_t, std::uint32_t>> got;
  const auto module = d.module_handle();
  ASSERT_TRUE(module.has_value());
  ASSERT_TRUE(d.register_window_class(*module, u"Watch", [&](WindowHandle w, std::uint32_t m, WParam, LParam) -> LResult {
    got.emplace_back(w.value, m);
    return 0;
  }));
  const WindowHandle top = d.create_window(u"Watch", u"Watch", 0, {}, {}, WindowHandle{}, *module);
  const WindowHandle hidden = d.create_window(u"Watch", u"Watch", 0, {}, {}, kMessageOnlyParent, *module);
  ASSERT_TRUE(top);
  ASSERT_TRUE(hidden);
  // Creating the windows already sent messages to this procedure. They are dropped so that only
  // the broadcast is counted.
  got.clear();
  d.change_displays({{0, 0, 2560, 1440}});
  d.settle();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], std::make_pair(top.value, msg::kDisplayChange));
  EXPECT_EQ(d.system_metric(kSmCxVirtualScreen), 2560);
}

TEST(SimLoop, HostLoopOnARealThread) {
  SimDesktop d;
  std::atomic<ThreadId> host{0};
  std::atomic<int> hook_calls{0};
  std::atomic<ThreadId> hook_thread{0};
  std::vector<std::uint32_t> handled;
  std::thread loop([&] {
    ASSERT_TRUE(d.set_mouse_hook(
        [&](int code, std::uint32_t m, const MouseHookEvent& e) -> LResult {
          hook_thread = d.thread_id_of_caller();
          ++hook_calls;
          return d.call_next_hook(code, m, e);
        },
        {}));
    // Published only after the hook is installed. The test thread spins until this is nonzero, so
    // no move can be made before the hook exists.
    host = d.current_thread_id();
    Message m;
    while (d.get_message(m) > 0) handled.push_back(m.message);
  });
  while (host.load() == 0) std::this_thread::yield();
  for (int i = 0; i < 50; ++i) d.move_mouse(1, 0);
  d.settle();  // waits for the host thread to take the input
  // Moves are not merged: 50 single steps give 50 hook calls and take the cursor from 960 to 1010.
  EXPECT_EQ(hook_calls.load(), 50);
  EXPECT_EQ(hook_thread.load(), host.load());
  EXPECT_EQ(d.cursor(), (Point{1010, 540}));
  ASSERT_TRUE(d.post_thread_message(host, msg::kHostWake, 0, 0));
  // A posted kQuit makes get_message return 0, which ends the loop. It is posted after the wake,
  // so the wake is still handled.
  ASSERT_TRUE(d.post_thread_message(host, msg::kQuit, 0, 0));
  // handled is a plain vector written by the loop thread, so it may be read only after the join.
  loop.join();
  EXPECT_EQ(handled, (std::vector<std::uint32_t>{msg::kHostWake}));
}

}  // namespace
}  // namespace calmhand::host::sim
