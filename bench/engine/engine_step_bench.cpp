// Cost of one engine_step per preset, event rate and scenario, on traces
// generated before timing starts. Each benchmark iteration is one step, so
// the reported time is nanoseconds per step.
//
//   calmhand-bench-engine --benchmark_filter='engine_step/steady_smoother/.*'

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "calmhand/engine-host-core/engine.hpp"
#include "calmhand/quality-harness/baselines.hpp"
#include "calmhand/synthetic-hand/hand.hpp"
#include "calmhand/synthetic-hand/host_interval.hpp"
#include "calmhand/synthetic-hand/scenario.hpp"

namespace {

namespace sh = calmhand::synthetic_hand;
namespace en = calmhand::engine;

// One engine input, as the host would pass it.
struct Step {
  double x;
  double y;
  // Comes from the host's interval rule rather than from the nominal rate.
  double dt;
  // Either zero or kFlagButtonDown; these traces never set kFlagPrecision.
  std::uint16_t flags;
};

constexpr double kTraceSeconds = 20.0;
constexpr double kTremorPx = 3.5;
// Fixed, so presets and rates are compared on the same scenario and repeated runs stay comparable.
constexpr std::uint64_t kSeed = 2026;

std::vector<Step> make_trace(sh::ScenarioKind kind, double rate_hz) {
  const sh::Scenario scenario = sh::make_scenario(kind, kSeed, kTraceSeconds, kTremorPx);
  sh::HandConfig hand;
  hand.timing.rate_hz = rate_hz;
  const std::vector<sh::HandSample> samples = sh::generate_hand(scenario, hand);
  std::vector<Step> steps;
  steps.reserve(samples.size());
  // Carries state from one sample to the next, so each trace needs its own, fed in time order.
  sh::HostIntervalRule intervals;
  for (const sh::HandSample& s : samples) {
    // Any pressed button, whichever it is, becomes the one button-down flag.
    steps.push_back({static_cast<double>(s.x), static_cast<double>(s.y), intervals.next(s.time_us),
                     static_cast<std::uint16_t>(s.buttons != 0 ? en::kFlagButtonDown : 0)});
  }
  return steps;
}

struct TraceCase {
  const char* scenario_label;
  sh::ScenarioKind kind;
  double rate_hz;
  std::vector<Step> steps;
};

// Runs `step` over the trace, one call per iteration, wrapping around.
template <typename StepFn>
void run_trace(benchmark::State& state, const std::vector<Step>& steps, StepFn&& step) {
  // The trace must not be empty: steps[0] is read before any check against n.
  std::size_t i = 0;
  const std::size_t n = steps.size();
  for (auto _ : state) {
    const Step& s = steps[i];
    auto out = step(s);
    // Keeps the compiler from removing a step whose result is otherwise unused.
    benchmark::DoNotOptimize(out);
    // Filter state is not reset on wrapping, so the jump from the last point back to the first
    // goes in as an ordinary sample.
    if (++i == n) i = 0;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Leaves on a mistyped option before any time is spent on generating traces.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  // Filled completely before the first registration, because the registered lambdas keep
  // references to the elements and a growing vector would move them. Static storage keeps them
  // valid while the benchmarks run.
  static std::vector<TraceCase> traces;
  for (double rate : {125.0, 250.0, 500.0, 1000.0}) {
    traces.push_back({"hover", sh::ScenarioKind::hover, rate, make_trace(sh::ScenarioKind::hover, rate)});
    traces.push_back({"pursuit", sh::ScenarioKind::circles, rate, make_trace(sh::ScenarioKind::circles, rate)});
  }

  for (const TraceCase& tc : traces) {
    // Gives, for example, "/125Hz/hover".
    const std::string suffix =
        "/" + std::to_string(static_cast<int>(tc.rate_hz)) + "Hz/" + tc.scenario_label;
    // The harness floor: reading the trace and handing back the input.
    benchmark::RegisterBenchmark(("floor_copy" + suffix).c_str(), [&tc](benchmark::State& state) {
      run_trace(state, tc.steps, [](const Step& s) { return en::Point{s.x, s.y}; });
    });
    benchmark::RegisterBenchmark(("bare_one_euro" + suffix).c_str(), [&tc](benchmark::State& state) {
      // Built inside the benchmark body but before the timed loop, so each run starts with fresh
      // filter state at no measured cost.
      calmhand::quality_harness::OneEuroBaseline filter(1.0, 0.01, 1.0);
      run_trace(state, tc.steps, [&filter](const Step& s) { return filter.step(s.x, s.y, s.dt); });
    });
    // Seven presets and two comparison filters over eight traces make 72 benchmarks.
    for (std::uint8_t p = 0; p < en::kPresetCount; ++p) {
      const std::string name = "engine_step/" + std::string(en::preset_name(p)) + suffix;
      // p is captured by value because the loop variable is gone when the benchmark runs.
      benchmark::RegisterBenchmark(name.c_str(), [&tc, p](benchmark::State& state) {
        const en::EnginePtr engine = en::build_engine(p);
        run_trace(state, tc.steps, [&engine](const Step& s) {
          return en::engine_step(engine.get(), s.x, s.y, s.dt, s.flags);
        });
      });
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
