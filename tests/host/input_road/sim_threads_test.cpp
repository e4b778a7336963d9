// The input road as the program runs it: the hook on this thread, the
// injector on a thread of its own sending into the simulated desktop. Every
// steadied move's echo must come back matched and timed. Bounded in time;
// runs under ThreadSanitizer with the other stress suites.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "calmhand/platform-windows/control.hpp"
#include "calmhand/platform-windows/geometry.hpp"
#include "calmhand/platform-windows/hook_loop_state.hpp"
#include "calmhand/platform-windows/hook_proc.hpp"
#include "calmhand/platform-windows/injector.hpp"
#include "calmhand/platform-windows/sim/sim_desktop.hpp"

namespace calmhand::host {
namespace {

using Clock = std::chrono::steady_clock;

class SimRoadThreads : public ::testing::Test {
 protected:
  SimRoadThreads() {
    desk.set_loop_state_probe(&loop_state_borrowed);
    LoopStateSeed seed;
    seed.geometry = geometry_from(Rect{0, 0, 1920, 1080}, enumerate_monitors(desk)).geometry;
    seed.cursor_normalised = normalise(seed.geometry, desk.cursor());
    seed.cursor_round_trip = desk.cursor();
    seed.tick_ms = desk.tick_count64();
    seed.engine = engine::build_engine(3);
    EXPECT_TRUE(loop_state_cell().put(make_hook_loop_state(std::move(seed))).has_value());
    hook = desk.set_mouse_hook(make_mouse_hook_proc(road), ModuleHandle{});
    thread = std::thread([this] {
      while (!stop.load()) {
        const InjectorTarget t = injector.mailbox().wait_take();
        if (stop.load()) return;
        injector.send(t);
        sent.fetch_add(1);
      }
    });
  }
  ~SimRoadThreads() override {
    stop = true;
    injector.mailbox().post({0, 0, 0});
    thread.join();
    desk.unhook_mouse_hook(hook);
    if (auto s = loop_state_cell().take()) engine::drop_engine(std::move(s->engine));
  }

  template <typename F>
  decltype(auto) with_state(F&& f) {
    auto borrow = loop_state_cell().try_borrow();
    EXPECT_TRUE(borrow.has_value());
    return std::forward<F>(f)(**borrow);
  }

  // Waits until the injector has sent every target still counted as issued
  // (the overwritten ones are never sent), then delivers the echoes.
  bool drain() {
    const std::uint64_t issued = with_state([](HookLoopState& s) { return s.injects_issued; });
    const auto until = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < until) {
      if (sent.load() == issued) {
        desk.settle();
        return true;
      }
      std::this_thread::yield();
    }
    return false;
  }
  void move(std::int32_t dx, std::int32_t dy) {
    desk.advance_ms(8);
    desk.move_mouse(dx, dy);
    desk.settle();
    ASSERT_TRUE(drain()) << "the injector did not finish";
  }

  sim::SimDesktop desk;
  HostControl control;
  HostClock clock{desk};
  Injector injector{desk, clock};
  InputRoad road{&desk, &control, &injector, &clock};
  HookHandle hook;
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> sent{0};
  std::thread thread;
};

TEST_F(SimRoadThreads, ArmsAndSteadiesWithTheInjectorOnItsOwnThread) {
  for (int i = 0; i < 40 && with_state([](HookLoopState& s) { return s.mode; }) != HostMode::armed; ++i) {
    move(i % 2 == 0 ? 1 : -1, 0);
  }
  ASSERT_EQ(with_state([](HookLoopState& s) { return s.mode; }), HostMode::armed);
  for (int i = 0; i < 200; ++i) move((i % 10 < 5) ? 3 : -1, (i % 4 == 0) ? 1 : 0);

  const std::size_t inputs = desk.sent_inputs().size();
  with_state([&](HookLoopState& s) {
    EXPECT_EQ(s.mode, HostMode::armed);
    EXPECT_GT(s.injects_issued, 100u);
    EXPECT_EQ(s.echoes_seen, inputs);
    EXPECT_EQ(s.echo_latency_hist.total(), inputs);
    EXPECT_EQ(s.echo_mismatches, 0u);
    EXPECT_TRUE(s.pending_echoes.empty());
    EXPECT_EQ(desk.cursor(), s.cursor_px);
  });
  EXPECT_TRUE(desk.pumping_calls_while_held().empty());
}

}  // namespace
}  // namespace calmhand::host
