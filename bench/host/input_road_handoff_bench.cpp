// The hook-to-injector hand-off on real threads with the injector asleep:
// how long a post takes on the hook's side, and how long until the injector
// thread holds the target.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "calmhand/platform-windows/injector.hpp"

namespace calmhand::host {
namespace {

using Clock = std::chrono::steady_clock;

void BM_PostToSleepingInjector(benchmark::State& state) {
  InjectorMailbox box;
  std::atomic<std::uint32_t> taken{0};
  std::atomic<bool> stop{false};
  std::thread injector([&] {
    while (!stop.load()) taken.store(box.wait_take().nx);
  });
  double post_ns_total = 0.0;
  std::uint64_t posts = 0;
  std::uint16_t n = 0;
  for (auto _ : state) {
    // Let the injector fall asleep on its condition variable.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    n = static_cast<std::uint16_t>(n == 0xFFFE ? 1 : n + 1);
    const auto t0 = Clock::now();
    box.post({n, 0, n});
    const auto t1 = Clock::now();
    while (taken.load() != n) {
    }
    const auto t2 = Clock::now();
    post_ns_total += std::chrono::duration<double, std::nano>(t1 - t0).count();
    ++posts;
    state.SetIterationTime(std::chrono::duration<double>(t2 - t0).count());
  }
  stop = true;
  box.post({0, 0, 0});
  injector.join();
  state.counters["post_ns"] = posts ? post_ns_total / static_cast<double>(posts) : 0.0;
}
BENCHMARK(BM_PostToSleepingInjector)->UseManualTime()->Iterations(3000)->Unit(benchmark::kMicrosecond);

// A post into a slot the injector has not emptied yet: the exchange alone.
void BM_PostOverwrite(benchmark::State& state) {
  InjectorMailbox box;
  box.post({1, 1, 1});
  std::uint16_t n = 0;
  for (auto _ : state) {
    n = static_cast<std::uint16_t>(n + 1);
    benchmark::DoNotOptimize(box.post({n, n, n}));
  }
}
BENCHMARK(BM_PostOverwrite);

}  // namespace
}  // namespace calmhand::host

BENCHMARK_MAIN();
