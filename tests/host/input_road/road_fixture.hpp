/*
 * Puts a seeded loop state into the cell before each test and takes it out afterwards, so that the
 * next test finds it empty. The move, echo and button helpers call the hook procedure directly on
 * the fake platform, and what the hook posts stays in the mailbox until the test runs the
 * injector. with_state holds the cell's one borrow while its function runs, so hook calls and
 * further borrows belong outside it.
 */
#pragma once
// A hook loop state in the test thread's cell, on a scripted WinApi, with an
// injector whose take-and-send step the test runs by hand.

#include <gtest/gtest.h>

#include <utility>

#include "calmhand/platform-windows/control.hpp"
#include "calmhand/platform-windows/geometry.hpp"
#include "calmhand/platform-windows/hook_loop_state.hpp"
#include "calmhand/platform-windows/hook_proc.hpp"
#include "calmhand/platform-windows/injector.hpp"
#include "fake_win_api.hpp"

namespace calmhand::host::testing {

// One display at (0, 0).
inline DesktopGeometry single_display(std::int32_t width, std::int32_t height) {
  DesktopGeometry g;
  g.displays[0] = Rect{0, 0, width, height};
  g.display_count = 1;
  g.origin = {0.0, 0.0};
  g.size = {static_cast<double>(width), static_cast<double>(height)};
  return g;
}

class RoadFixture : public ::testing::Test {
 protected:
  explicit RoadFixture(DesktopGeometry g = single_display(1920, 1080), Point cursor = {960, 540}) {
    LoopStateSeed seed;
    seed.geometry = g;
    seed.cursor_normalised = normalise(g, cursor);
    seed.cursor_round_trip = cursor;
    seed.tick_ms = api.ticks;
    EXPECT_TRUE(loop_state_cell().put(make_hook_loop_state(std::move(seed))).has_value());
  }
  ~RoadFixture() override { (void)loop_state_cell().take(); }

  // Runs f on the borrowed record (the hook must not run meanwhile).
  template <typename F>
  decltype(auto) with_state(F&& f) {
    auto borrow = loop_state_cell().try_borrow();
    EXPECT_TRUE(borrow.has_value());
    return std::forward<F>(f)(**borrow);
  }

  LResult move_to(Point p, std::uint32_t time = 0) {
    return mouse_hook_proc(road, kHookCodeAction, msg::kMouseMove, MouseHookEvent{p, 0, 0, time, 0});
  }
  LResult echo_at(std::uint16_t seq, Point p) {
    return mouse_hook_proc(road, kHookCodeAction, msg::kMouseMove,
                           MouseHookEvent{p, 0, kLlmhfInjected, 0, echo_extra_info(seq)});
  }
  LResult button(std::uint32_t message) {
    return mouse_hook_proc(road, kHookCodeAction, message, MouseHookEvent{});
  }

  void arm() {
    // Skips the probes that otherwise lead here. Events are marked as flowing too, since an armed
    // loop without them shows red in the tray.
    with_state([](HookLoopState& s) {
      s.mode = HostMode::armed;
      s.events_flowing = true;
    });
  }

  // Declared first because the clock, the injector and the road are built on it; members are made
  // in this order and destroyed in reverse.
  FakeWinApi api;
  HostControl control;
  HostClock clock{api};
  Injector injector{api, clock};
  InputRoad road{&api, &control, &injector, &clock};
};

}  // namespace calmhand::host::testing
