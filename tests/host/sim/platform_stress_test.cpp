// Real threads on the shared pieces: diag.jsonl writers of the host and the
// desktop, and the simulated desktop with a host thread, a device and an
// injector at once. Bounded in count; no timing is asserted.

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "calmhand/platform-windows/control.hpp"
#include "calmhand/platform-windows/diag.hpp"
#include "calmhand/platform-windows/sim/sim_desktop.hpp"
#include "calmhand/test/temp_dir.hpp"

namespace calmhand::host {
namespace {

// Without serialisation a desktop line appended between the host's read and
// its rewrite disappears.
TEST(PlatformStress, NoDiagLineIsLostBetweenHostAndDesktopWriters) {
  test::TempDir dir;
  const auto path = dir / "diag.jsonl";
  constexpr int kHostLines = 60;
  constexpr int kDesktopThreads = 3;
  constexpr int kDesktopLines = 60;  // 240 lines in all: below the trim
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < kHostLines; ++i) {
      ASSERT_TRUE(append_diag_line(path, static_cast<std::uint64_t>(i), DiagEvent::echo_mismatch(static_cast<std::uint64_t>(i))));
    }
  });
  for (int t = 0; t < kDesktopThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kDesktopLines; ++i) {
        const std::string line = "{\"event\":\"d" + std::to_string(t) + "-" + std::to_string(i) + "\",\"t\":1}\n";
        ASSERT_TRUE(append_to_diag_file(real_files(), path, line));
      }
    });
  }
  for (auto& th : threads) th.join();
  const std::string text = dir.read("diag.jsonl");
  const auto lines = split_diag_lines(text);
  EXPECT_EQ(lines.size(), static_cast<std::size_t>(kHostLines + kDesktopThreads * kDesktopLines));
  std::set<std::string_view> unique(lines.begin(), lines.end());
  EXPECT_EQ(unique.size(), lines.size());
}

struct Counted : HostObserver {
  explicit Counted(std::atomic<int>* gone_count) : gone(gone_count) {}
  ~Counted() override { ++*gone; }
  void on_status(const HostSnapshot&) override {}
  void on_trace_sample(const TraceSample&) override {}
  QueueStats queue_stats() override { return {}; }
  void on_host_event(HostEvent) override {}
  std::atomic<int>* gone;
};

// Racing registrations: exactly one wins, every other offer is destroyed at
// once, and readers only ever see the winner.
TEST(PlatformStress, ObserverSlotIsSetOnceUnderRacingOffers) {
  for (int round = 0; round < 50; ++round) {
    auto control = std::make_unique<HostControl>();
    std::atomic<int> gone{0};
    std::atomic<int> stored{0};
    std::atomic<HostObserver*> seen{nullptr};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        if (control->offer_observer(std::make_unique<Counted>(&gone))) ++stored;
        HostObserver* now = control->observer();
        if (now == nullptr) return;  // the winner is still being stored
        HostObserver* expected = nullptr;
        if (!seen.compare_exchange_strong(expected, now)) {
          ASSERT_EQ(expected, now);
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(stored.load(), 1);
    EXPECT_EQ(gone.load(), 7);
    control.reset();
    EXPECT_EQ(gone.load(), 8);
  }
}

// Device moves and injections from two threads while a host thread hooks:
// every event is handled exactly once, in one stream.
TEST(PlatformStress, SimulatedDesktopWithRealThreads) {
  sim::SimDesktop d;
  d.set_recording(true);
  std::atomic<ThreadId> host{0};
  std::atomic<int> real{0};
  std::atomic<int> injected{0};
  std::thread loop([&] {
    ASSERT_TRUE(d.set_mouse_hook(
        [&](int code, std::uint32_t m, const MouseHookEvent& e) -> LResult {
          if ((e.flags & kLlmhfInjected) != 0) {
            ++injected;
            return d.call_next_hook(code, m, e);
          }
          ++real;
          return 1;
        },
        {}));
    host = d.current_thread_id();
    Message m;
    while (d.get_message(m) > 0) {
    }
  });
  while (host.load() == 0) std::this_thread::yield();
  constexpr int kMoves = 2000;
  std::thread injector([&] {
    for (int i = 0; i < kMoves; ++i) {
      MouseInput in;
      in.flags = kMouseEventAbsoluteDesktopMove;
      in.dx = i * 30;
      in.dy = 1000;
      in.extra_info = static_cast<std::uintptr_t>(i);
      ASSERT_EQ(d.send_input({&in, 1}), 1u);
    }
  });
  for (int i = 0; i < kMoves; ++i) d.move_mouse(1, 1);
  injector.join();
  d.settle();
  ASSERT_TRUE(d.post_thread_message(host, msg::kQuit, 0, 0));
  loop.join();
  EXPECT_EQ(real.load(), kMoves);
  EXPECT_EQ(injected.load(), kMoves);
  const auto events = d.events();
  ASSERT_EQ(events.size(), static_cast<std::size_t>(2 * kMoves));
  // The injector's own order survives in the stream.
  std::uintptr_t next = 0;
  for (const auto& e : events) {
    if ((e.event.flags & kLlmhfInjected) == 0) continue;
    EXPECT_EQ(e.event.extra_info, next++);
  }
}

}  // namespace
}  // namespace calmhand::host
