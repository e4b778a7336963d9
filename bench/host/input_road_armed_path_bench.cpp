// The armed hook road on the simulated desktop, per preset: the processing
// time of each real move inside the hook procedure (engine step, statistics,
// settling, posting), reported as p50, p99, p99.9 and maximum.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "calmhand/platform-windows/control.hpp"
#include "calmhand/platform-windows/geometry.hpp"
#include "calmhand/platform-windows/hook_loop_state.hpp"
#include "calmhand/platform-windows/hook_proc.hpp"
#include "calmhand/platform-windows/injector.hpp"
#include "calmhand/platform-windows/sim/sim_desktop.hpp"

namespace calmhand::host {
namespace {

using Clock = std::chrono::steady_clock;

// Drives simulated mouse moves through the real hook procedure and collects the time each one
// spends there. ArmedRoad wires a simulated desktop, an injector and the loop state together; the
// benchmark moves the mouse until the mode is armed, warms up, and then records. The loop state
// sits in a cell outside the object, so only one ArmedRoad should exist at a time.
struct ArmedRoad {
  explicit ArmedRoad(std::uint8_t preset) {
    desk.set_recording(false);
    LoopStateSeed seed;
    seed.geometry = geometry_from(Rect{0, 0, 1920, 1080}, enumerate_monitors(desk)).geometry;
    seed.cursor_normalised = normalise(seed.geometry, desk.cursor());
    seed.cursor_round_trip = desk.cursor();
    seed.tick_ms = desk.tick_count64();
    seed.preset = preset;
    seed.engine = engine::build_engine(preset);
    (void)loop_state_cell().put(make_hook_loop_state(std::move(seed)));
    // Room for 1,048,576 entries, so that recording does not reallocate in the middle of a run.
    durations.reserve(1 << 20);
    hook = desk.set_mouse_hook(
        [this](int code, std::uint32_t message, const MouseHookEvent& e) {
          // The injector's own moves come back through the hook as well; their sequence mark keeps
          // them out of the figures.
          const bool real = message == msg::kMouseMove && !own_event_sequence(e.extra_info);
          const auto t0 = Clock::now();
          const LResult r = mouse_hook_proc(road, code, message, e);
          if (real) durations.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
          return r;
        },
        ModuleHandle{});
    // Lets settle() run the injector on this thread, in place of a separate injector thread.
    desk.add_settle_step([this] { return injector.take_and_send(); });
  }
  ~ArmedRoad() {
    // Unhooked first, so no event can reach the procedure once its state is taken away.
    desk.unhook_mouse_hook(hook);
    if (auto s = loop_state_cell().take()) engine::drop_engine(std::move(s->engine));
  }

  void move(int i) {
    // Eight simulated milliseconds per move correspond to a 125 Hz mouse.
    desk.advance_ms(8);
    // A slow sweep with a 6 Hz wobble of a few pixels.
    const int wobble = (i % 20 < 10) ? 2 : -2;
    // Moves 0 and 1 go +3 and -2, moves 10 and 11 go -1 and +2: each pair advances one pixel,
    // whatever the wobble.
    desk.move_mouse((i % 2 == 0) ? 1 + wobble : -wobble, (i % 7 == 0) ? 1 : 0);
    desk.settle();
  }
  HostMode mode() {
    auto b = loop_state_cell().try_borrow();
    // A failed borrow reads as not armed, so the arming loop simply tries another move.
    return b ? (*b)->mode : HostMode::confirming;
  }

  sim::SimDesktop desk;
  HostControl control;
  HostClock clock{desk};
  Injector injector{desk, clock};
  // Holds plain addresses of the members above, so they must be declared first and the object must
  // stay in place.
  InputRoad road{&desk, &control, &injector, &clock};
  HookHandle hook;
  std::vector<double> durations;
};

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0.0;
  // Rounds the rank down: with 20,000 values, p99 takes index 19,799 (0.99 × 19,999 = 19,799.01).
  const auto k = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
  // Reorders the caller's vector, which does no harm to later percentile calls on it.
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

void BM_ArmedHookPath(benchmark::State& state) {
  const auto preset = static_cast<std::uint8_t>(state.range(0));
  ArmedRoad road(preset);
  int i = 0;
  for (; i < 200 && road.mode() != HostMode::armed; ++i) road.move(i);
  if (road.mode() != HostMode::armed) {
    state.SkipWithError("never armed");
    return;
  }
  for (int w = 0; w < 300; ++w) road.move(i++);  // warm-up
  // Drops the arming and warm-up times; clear() keeps the reserved capacity.
  road.durations.clear();
  // The library's own time covers the whole simulated move; the counters below cover the hook
  // procedure alone.
  for (auto _ : state) road.move(i++);
  std::vector<double> d = road.durations;
  state.counters["over_20us"] =
      static_cast<double>(std::count_if(d.begin(), d.end(), [](double us) { return us > 20.0; }));

  state.counters["p50_us"] = percentile(d, 0.50);
  state.counters["p99_us"] = percentile(d, 0.99);
  state.counters["p99.9_us"] = percentile(d, 0.999);
  state.counters["max_us"] = d.empty() ? 0.0 : *std::max_element(d.begin(), d.end());
  state.counters["moves"] = static_cast<double>(d.size());
  state.SetLabel(std::string(engine::preset_name(preset)));
}
// One run per preset index. The fixed count leaves 20 samples above p99.9.
BENCHMARK(BM_ArmedHookPath)->DenseRange(0, 6)->Iterations(20000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace calmhand::host

BENCHMARK_MAIN();
