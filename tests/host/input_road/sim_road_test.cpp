// The input road end to end on the simulated desktop: the hook installed on
// the test thread, the injector's take-and-send step scheduled by the
// simulation, and the strict mode watching for platform calls that could
// pump messages while the loop state is held.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "calmhand/platform-windows/control.hpp"
#include "calmhand/platform-windows/geometry.hpp"
#include "calmhand/platform-windows/hook_loop_state.hpp"
#include "calmhand/platform-windows/hook_proc.hpp"
#include "calmhand/platform-windows/injector.hpp"
#include "calmhand/platform-windows/sim/sim_desktop.hpp"

namespace calmhand::host {
namespace {

using sim::SimDesktop;

class SimRoad : public ::testing::Test {
 protected:
  // The order matters: the state is in the cell before the hook is installed, so the first event
  // finds it. The probe lets the desktop ask, when a platform call comes in, whether the state is
  // borrowed at that moment.
  explicit SimRoad(sim::SimOptions options = {}) : desk(std::move(options)) {
    desk.set_loop_state_probe(&loop_state_borrowed);
    const GeometryReading reading = geometry_from(
        Rect{desk.system_metric(kSmXVirtualScreen), desk.system_metric(kSmYVirtualScreen),
             desk.system_metric(kSmXVirtualScreen) + desk.system_metric(kSmCxVirtualScreen),
             desk.system_metric(kSmYVirtualScreen) + desk.system_metric(kSmCyVirtualScreen)},
        enumerate_monitors(desk));
    const Point cursor = desk.cursor();
    LoopStateSeed seed;
    seed.geometry = reading.geometry;
    const StartAxis ax = normalise_start_axis(cursor.x, reading.geometry.origin.x, reading.geometry.size.x);
    const StartAxis ay = normalise_start_axis(cursor.y, reading.geometry.origin.y, reading.geometry.size.y);
    seed.cursor_normalised = {ax.normalised, ay.normalised};
    seed.cursor_round_trip = {ax.pixel, ay.pixel};
    seed.tick_ms = desk.tick_count64();
    seed.engine = engine::build_engine(3);
    EXPECT_TRUE(loop_state_cell().put(make_hook_loop_state(std::move(seed))).has_value());
    hook = desk.set_mouse_hook(make_mouse_hook_proc(road), ModuleHandle{});
    EXPECT_TRUE(static_cast<bool>(hook));
    // Each settle gives the injector its turn on this thread. The returned flag says whether there
    // was a target to take.
    step = desk.add_settle_step([this] { return injector.take_and_send(); });
  }
  // The settle step uses this fixture's injector and the hook its road, so both are removed while
  // those members still exist. The state leaves the cell last, and its engine is passed on to
  // drop_engine.
  ~SimRoad() override {
    desk.remove_settle_step(step);
    desk.unhook_mouse_hook(hook);
    if (auto s = loop_state_cell().take()) engine::drop_engine(std::move(s->engine));
  }

  template <typename F>
  decltype(auto) with_state(F&& f) {
    auto borrow = loop_state_cell().try_borrow();
    EXPECT_TRUE(borrow.has_value());
    return std::forward<F>(f)(**borrow);
  }

  // Moves the mouse right one pixel at a time, 8 ms apart, until armed.
  int arm_by_moving(int limit = 40) {
    // Odd moves go one pixel left and even ones back, so the hand stays within a pixel of its
    // start. The mode is read after settling, when the echo has had its chance to come back. The
    // result is the number of moves needed, or -1 when the limit runs out.
    for (int i = 1; i <= limit; ++i) {
      desk.advance_ms(8);
      desk.move_mouse(i % 2 == 0 ? 1 : -1, 0);
      desk.settle();
      if (with_state([](HookLoopState& s) { return s.mode; }) == HostMode::armed) return i;
    }
    return -1;
  }

  SimDesktop desk;
  HostControl control;
  HostClock clock{desk};
  Injector injector{desk, clock};
  InputRoad road{&desk, &control, &injector, &clock};
  HookHandle hook;
  int step = 0;
};

TEST_F(SimRoad, ProbesConfirmTheEchoPathAndArm) {
  const int moves = arm_by_moving();
  ASSERT_GT(moves, 0) << "never armed";
  // Probes go out on the 1st, 5th and 9th move; the third matched echo arms.
  EXPECT_EQ(moves, 9);
  with_state([](HookLoopState& s) {
    EXPECT_EQ(s.echoes_seen, 3u);
    EXPECT_EQ(s.injects_issued, 3u);
    EXPECT_TRUE(s.pending_echoes.empty());
    EXPECT_EQ(s.echo_mismatches, 0u);
    EXPECT_EQ(s.echo_latency_hist.total(), 3u);
  });
  // The strict mode saw the hook's own calls (clock, tick count, key state)
  // made while it held the state, and none of them can pump.
  EXPECT_FALSE(desk.calls_while_held().empty());
  EXPECT_TRUE(desk.pumping_calls_while_held().empty());
}

TEST_F(SimRoad, ARealMoveInASteadiedMoveOutAndItsEchoMatchedAndTimed) {
  ASSERT_GT(arm_by_moving(), 0);
  // Arming has left records and counts behind. The records are cleared here; the counters run on,
  // so only their growth is compared below.
  desk.clear_records();
  const auto before = with_state([](HookLoopState& s) {
    return std::tuple{s.echoes_seen, s.injects_issued, s.echo_latency_hist.total()};
  });

  // A steady sweep to the right.
  for (int i = 0; i < 40; ++i) {
    desk.advance_ms(8);
    desk.move_mouse(3, 0);
    desk.settle();
  }
  const auto events = desk.events();
  std::size_t real_swallowed = 0, injected_passed = 0;
  for (const sim::StreamEvent& e : events) {
    if (e.message != msg::kMouseMove) continue;
    // Without the injected flag the event is the hand's own move, which has to be swallowed. An
    // injected one is the steadied move that replaces it and must get past the same hook.
    if ((e.event.flags & kLlmhfInjected) == 0) {
      EXPECT_TRUE(e.hooked);
      if (e.swallowed) ++real_swallowed;
    } else {
      EXPECT_EQ(own_event_sequence(e.event.extra_info).has_value(), true);
      EXPECT_FALSE(e.swallowed);
      ++injected_passed;
    }
  }
  EXPECT_EQ(real_swallowed, 40u);
  EXPECT_GT(injected_passed, 0u);

  const auto sent = desk.sent_inputs();
  ASSERT_FALSE(sent.empty());
  for (const sim::SentInput& in : sent) {
    EXPECT_EQ(in.input.flags, kMouseEventAbsoluteDesktopMove);
    EXPECT_TRUE(in.inserted);
  }

  with_state([&](HookLoopState& s) {
    EXPECT_EQ(s.mode, HostMode::armed);
    // Each target issued was sent, came back as an echo and gave a latency sample. One lost or
    // matched twice would split these numbers.
    EXPECT_EQ(s.injects_issued - std::get<1>(before), sent.size());
    EXPECT_EQ(s.echoes_seen - std::get<0>(before), sent.size());
    EXPECT_EQ(s.echo_latency_hist.total() - std::get<2>(before), sent.size());
    EXPECT_EQ(s.echo_mismatches, 0u);
    EXPECT_TRUE(s.pending_echoes.empty());
    // The cursor is where the last steadied target landed, behind the hand.
    EXPECT_EQ(desk.cursor(), s.cursor_px);
    EXPECT_GT(s.cursor_px.x, 960);
    // The hand travels 40 times 3, or 120 pixels. The steadied cursor may lie anywhere on that
    // stretch, with one pixel to spare, but not ahead of it.
    EXPECT_LE(s.cursor_px.x, 960 + 120 + 1);
  });
  EXPECT_TRUE(desk.pumping_calls_while_held().empty());
}

TEST_F(SimRoad, ADisplacedLandingTripsTheGateAndEveryMovePassesAgain) {
  ASSERT_GT(arm_by_moving(), 0);
  // Each injected move now lands 5 pixels to the right of its target, beyond the default threshold
  // of 2, so the default limit of 8 mismatches in a row is reached well within the 30 moves.
  desk.set_send_input_behaviour({sim::SendInputFault::displace, 0, 0, Point{5, 0}});
  for (int i = 0; i < 30; ++i) {
    desk.advance_ms(8);
    desk.move_mouse(4, 0);
    desk.settle();
  }
  with_state([](HookLoopState& s) {
    EXPECT_EQ(s.mode, HostMode::disarmed_echo_gate);
    // Stays at 8 for the rest of the moves, since a disarmed hook sends nothing that could
    // mismatch.
    EXPECT_EQ(s.echo_mismatches, 8u);
  });
  desk.clear_records();
  const Point at = desk.cursor();
  desk.advance_ms(8);
  desk.move_mouse(2, 1);
  desk.settle();
  EXPECT_EQ(desk.cursor(), (Point{at.x + 2, at.y + 1}));
  EXPECT_TRUE(desk.sent_inputs().empty());
}

TEST_F(SimRoad, FailingSendInputIsRefusedSoTheRealMovesPass) {
  ASSERT_GT(arm_by_moving(), 0);
  desk.set_send_input_behaviour({sim::SendInputFault::fail, kErrorAccessDenied, 0, {}});
  // Enough moves for a first failed send, which raises the failure flag, and then sixteen refused
  // posts in a row, which suspend arming and return the mode to confirming.
  for (int i = 0; i < 20; ++i) {
    desk.advance_ms(8);
    desk.move_mouse(2, 0);
    desk.settle();
  }
  EXPECT_GE(injector.counters().send_input_failures.load(), 1u);
  EXPECT_EQ(injector.counters().send_input_last_error.load(), kErrorAccessDenied);
  with_state([](HookLoopState& s) {
    EXPECT_GE(s.send_input_suspensions, 1u);
    EXPECT_EQ(s.mode, HostMode::confirming);
  });
  // With the injector failing the user still has an ordinary mouse.
  const Point at = desk.cursor();
  desk.advance_ms(8);
  desk.move_mouse(5, 0);
  desk.settle();
  EXPECT_EQ(desk.cursor().x, at.x + 5);
}

TEST_F(SimRoad, TremorOnASlowSweepIsSteadied) {
  ASSERT_GT(arm_by_moving(), 0);
  // 8 Hz tremor of 4 px on a 60 px/s sweep, sampled at 125 Hz.
  double raw_x = 0.0;
  int sent_x = 0;
  std::vector<double> raw_path, cursor_path;
  const int start = desk.cursor().x;
  for (int i = 1; i <= 500; ++i) {
    const double t = i * 0.008;
    raw_x = 60.0 * t + 4.0 * std::sin(2.0 * 3.141592653589793 * 8.0 * t);
    // The move is the rounded path position less what was already sent, so rounding errors do not
    // add up. The first two samples are about 2.05 and 3.84, which round to 2 and 4, so each gives
    // a move of 2.
    const int dx = static_cast<int>(std::lround(raw_x)) - sent_x;
    sent_x += dx;
    desk.advance_ms(8);
    desk.move_mouse(dx, 0);
    desk.settle();
    if (i > 100) {  // past the filters' settling
      raw_path.push_back(start + sent_x);
      cursor_path.push_back(desk.cursor().x);
    }
  }
  // Tremor as what is left around the sweep: the RMS distance of the path
  // from its own least-squares line.
  const auto wobble = [](const std::vector<double>& p) {
    // Samples are evenly spaced, so their index serves as time. The fit needs at least two points,
    // or the slope's denominator is zero.
    const double n = static_cast<double>(p.size());
    double st = 0, sp = 0, stt = 0, stp = 0;
    for (std::size_t i = 0; i < p.size(); ++i) {
      const double t = static_cast<double>(i);
      st += t;
      sp += p[i];
      stt += t * t;
      stp += t * p[i];
    }
    const double slope = (n * stp - st * sp) / (n * stt - st * st);
    const double offset = (sp - slope * st) / n;
    double e = 0;
    for (std::size_t i = 0; i < p.size(); ++i) {
      const double r = p[i] - (offset + slope * static_cast<double>(i));
      e += r * r;
    }
    return std::sqrt(e / n);
  };
  // A sine of 4 pixels has an RMS of about 2.8, so this confirms that the tremor is in the input
  // before the cursor's share of it is judged.
  EXPECT_GT(wobble(raw_path), 2.0);
  // A constant lag does not show in this figure, because the line's offset absorbs it. That is why
  // the distance at the end is limited separately, to 30 pixels or half a second of the sweep.
  EXPECT_LT(wobble(cursor_path), 0.5 * wobble(raw_path));
  // ... while the cursor keeps up with the sweep.
  EXPECT_NEAR(cursor_path.back(), raw_path.back(), 30.0);
  with_state([](HookLoopState& s) { EXPECT_EQ(s.mode, HostMode::armed); });
}

TEST_F(SimRoad, HoldingThePrecisionKeyLetsMovesThroughUnchanged) {
  ASSERT_GT(arm_by_moving(), 0);
  desk.set_key_down(kVkMenu, true);
  desk.clear_records();
  const Point at = desk.cursor();
  for (int i = 0; i < 5; ++i) {
    desk.advance_ms(8);
    desk.move_mouse(3, 1);
    desk.settle();
  }
  EXPECT_EQ(desk.cursor(), (Point{at.x + 15, at.y + 5}));
  EXPECT_TRUE(desk.sent_inputs().empty());
  with_state([](HookLoopState& s) {
    EXPECT_TRUE(s.precision_hold);
    EXPECT_FALSE(s.engaged);
  });
  // The hook reads the key while handling an event, so letting go shows in precision_hold only
  // after the next move.
  desk.set_key_down(kVkMenu, false);
  desk.advance_ms(8);
  desk.move_mouse(3, 0);
  desk.settle();
  with_state([](HookLoopState& s) { EXPECT_FALSE(s.precision_hold); });
}

// A click 30 ms after the first release is taken for tremor, and one 100 ms later is let through.
// The release of a swallowed press is swallowed too, so no program sees a button come up that
// never went down.
TEST_F(SimRoad, ATremorClickSoonAfterAReleaseIsSwallowedWithItsRelease) {
  ASSERT_GT(arm_by_moving(), 0);
  desk.clear_records();
  desk.click(sim::MouseButton::left);
  desk.settle();
  desk.advance_ms(30);
  desk.click(sim::MouseButton::left);
  desk.settle();
  desk.advance_ms(100);
  desk.click(sim::MouseButton::left);
  desk.settle();
  std::vector<bool> swallowed;
  for (const sim::StreamEvent& e : desk.events()) {
    if (e.message == msg::kLButtonDown || e.message == msg::kLButtonUp) swallowed.push_back(e.swallowed);
  }
  EXPECT_EQ(swallowed, (std::vector<bool>{false, false, true, true, false, false}));
}

}  // namespace
}  // namespace calmhand::host
