// The host thread calls the observer next to the hook: these measure one
// call into a channel with room (drained in batches of 64 with the clock
// stopped), with a live pump thread draining at the same time (lock
// contention and wake-ups included; it falls behind a tight loop, so most of
// those calls end as drops), and with a stalled pump (the channel is full,
// every call is a counted drop).

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "calmhand/desktop/pump/pump_channel.hpp"

namespace {

using namespace calmhand;

// Feeds a PumpObserver with status snapshots or trace samples and times the single call, under
// different states of the channel behind it. Each benchmark builds its own channel, statistics and
// observer, so no queue contents carry over. Whoever takes a message out also lowers the shared
// in_flight count: drain_all on the benchmark thread, or a Drainer on its own thread. The stalled
// cases take nothing out.
host::HostSnapshot typical_snapshot() {
  host::HostSnapshot s;
  s.quit_hotkey = std::string_view("Ctrl+Alt+M");
  s.pause_hotkey = std::string_view("Ctrl+Alt+P");
  s.steadiness_pct = 61.0;
  s.tremor_drop_db = 8.0;
  s.intent_gain = 0.8;
  return s;
}

struct Drainer {
  explicit Drainer(desktop::PumpReceiver r, std::shared_ptr<desktop::PumpQueueStats> s)
      : receiver(std::move(r)), stats(std::move(s)), thread([this] {
          // The 25 ms deadline brings the loop back to the stop flag even when no messages come,
          // so the destructor's join doesn't hang on an idle channel.
          while (!stop.load()) {
            auto got = receiver.receive_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(25));
            // A receive can also end without a message, and then in_flight must stay as it is.
            if (std::holds_alternative<desktop::PumpMessage>(got)) stats->in_flight.fetch_sub(1);
          }
        }) {}
  ~Drainer() {
    // The flag must be set before the join, or the loop would go on and the join would never
    // return.
    stop.store(true);
    thread.join();
  }
  desktop::PumpReceiver receiver;
  std::shared_ptr<desktop::PumpQueueStats> stats;
  std::atomic<bool> stop{false};
  // Declared last because members are built in declaration order: the thread starts running at
  // once and uses receiver, stats and stop.
  std::thread thread;
};

void drain_all(desktop::PumpReceiver& receiver, desktop::PumpQueueStats& stats) {
  // The deadline is the present moment, so this takes what is already queued and stops at the
  // first receive that yields no message.
  while (std::holds_alternative<desktop::PumpMessage>(receiver.receive_until(std::chrono::steady_clock::now()))) {
    stats.in_flight.fetch_sub(1);
  }
}

void BM_StatusIntoChannelWithRoom(benchmark::State& state) {
  auto channel = desktop::make_pump_channel();
  auto stats = std::make_shared<desktop::PumpQueueStats>();
  desktop::PumpObserver observer(channel.sender, stats);
  const auto snapshot = typical_snapshot();
  int sent = 0;
  for (auto _ : state) {
    observer.on_status(snapshot);
    // Draining after 64 sends keeps the channel from filling up, so the timed calls don't turn
    // into drops.
    if (++sent == 64) {
      state.PauseTiming();
      drain_all(channel.receiver, *stats);
      sent = 0;
      state.ResumeTiming();
    }
  }
  // A plain total over the run, not a rate; compare it with the iteration count.
  state.counters["dropped"] = static_cast<double>(stats->dropped.load());
}
BENCHMARK(BM_StatusIntoChannelWithRoom);

void BM_StatusBesideALivePump(benchmark::State& state) {
  auto channel = desktop::make_pump_channel();
  auto stats = std::make_shared<desktop::PumpQueueStats>();
  desktop::PumpObserver observer(channel.sender, stats);
  // Gives up the local sender, leaving the observer's copy as the one in use.
  channel.sender = desktop::PumpSender();
  // Declared after the observer and so destroyed before it: the thread ends through its stop flag,
  // not through the sender going away.
  Drainer drainer(std::move(channel.receiver), stats);
  const auto snapshot = typical_snapshot();
  for (auto _ : state) observer.on_status(snapshot);
  state.counters["dropped"] = static_cast<double>(stats->dropped.load());
}
BENCHMARK(BM_StatusBesideALivePump);

void BM_StatusIntoStalledPump(benchmark::State& state) {
  auto channel = desktop::make_pump_channel();
  auto stats = std::make_shared<desktop::PumpQueueStats>();
  desktop::PumpObserver observer(channel.sender, stats);
  const auto snapshot = typical_snapshot();
  // Fills the channel before timing starts, so the measured loop meets the full state from its
  // first call.
  for (int i = 0; i < 64; ++i) observer.on_status(snapshot);
  for (auto _ : state) observer.on_status(snapshot);
  state.counters["dropped"] = static_cast<double>(stats->dropped.load());
}
BENCHMARK(BM_StatusIntoStalledPump);

void BM_TraceSampleBesideALivePump(benchmark::State& state) {
  auto channel = desktop::make_pump_channel();
  auto stats = std::make_shared<desktop::PumpQueueStats>();
  desktop::PumpObserver observer(channel.sender, stats);
  channel.sender = desktop::PumpSender();
  // The receiver moves into the drainer, which from here on is the only reader.
  Drainer drainer(std::move(channel.receiver), stats);
  for (auto _ : state) observer.on_trace_sample(host::TraceSample{});
}
BENCHMARK(BM_TraceSampleBesideALivePump);

void BM_TraceSampleIntoStalledPump(benchmark::State& state) {
  auto channel = desktop::make_pump_channel();
  auto stats = std::make_shared<desktop::PumpQueueStats>();
  desktop::PumpObserver observer(channel.sender, stats);
  // The same untimed filling as for status calls, here with trace samples.
  for (int i = 0; i < 64; ++i) observer.on_trace_sample(host::TraceSample{});
  for (auto _ : state) observer.on_trace_sample(host::TraceSample{});
}
BENCHMARK(BM_TraceSampleIntoStalledPump);

}  // namespace

BENCHMARK_MAIN();
