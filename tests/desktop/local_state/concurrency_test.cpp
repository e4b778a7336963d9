// Enqueuers, periodic flush passes and an exit-style pass on one outbox at
// once (run under ThreadSanitizer in the tsan preset): every event is either
// received by the service or still on disk, and no file is half-written.

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "calmhand/desktop/outbox/delivery.hpp"
#include "calmhand/test/temp_dir.hpp"
#include "local_state_fixtures.hpp"

namespace calmhand::desktop {
namespace {

using namespace testing;
using namespace std::chrono_literals;

TEST(OutboxConcurrency, EnqueuersFlushAndExitPassTogether) {
  test::TempDir dir;
  DiagLines diag;
  auto outbox = std::make_shared<Outbox>(real_files(), dir.path(), "event-", OutboxLimits{}, diag.sink());
  ScriptedHttps http;
  std::vector<int> statuses;
  for (int i = 0; i < 60; ++i) statuses.push_back(i % 4 == 3 ? 503 : 200);
  http.script(statuses);
  FakeClock clock;
  auto running = std::make_shared<std::atomic<bool>>(false);
  auto endpoint = std::make_shared<const std::string>("https://t.example/api/telemetry/session");

  constexpr std::uint32_t kThreads = 4;
  constexpr std::uint32_t kPerThread = 20;
  std::atomic<std::uint32_t> failures{0};
  std::atomic<bool> producing{true};
  std::vector<std::thread> threads;
  for (std::uint32_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (std::uint32_t i = 0; i < kPerThread; ++i) {
        const auto kind = i % 3 == 0 ? EventKind::post_arm_loss : EventKind::helping;
        if (!enqueue_outbox_event(*outbox, test_event(nth_id(t * 100 + i), kind), retention_for(kind),
                                  clock.unix_ms()))
          ++failures;
      }
    });
  }
  std::thread flusher([&] {
    while (producing) {
      HealthFlushJob job{outbox, endpoint, running, 1s, &http, &clock, diag.sink()};
      if (spawn_health_flush(job)) {
        while (running->load()) std::this_thread::sleep_for(1ms);
      }
      std::this_thread::sleep_for(1ms);
    }
  });
  std::thread exit_pass([&] {
    std::this_thread::sleep_for(5ms);
    deliver_due_at_exit(*outbox, http, clock, *endpoint, clock.unix_ms(), 3s);
  });
  for (auto& t : threads) t.join();
  exit_pass.join();
  producing = false;
  flusher.join();
  while (running->load()) std::this_thread::sleep_for(1ms);

  EXPECT_EQ(failures, 0u);
  EXPECT_TRUE(diag.all().empty());
  auto records = load_outbox_records(*outbox);
  ASSERT_TRUE(records);
  std::set<std::string> on_disk;
  for (const auto& r : *records) on_disk.insert(r.event.client_event_id.to_string());
  const auto answered = http.answered_ids();
  for (std::uint32_t t = 0; t < kThreads; ++t) {
    for (std::uint32_t i = 0; i < kPerThread; ++i) {
      const auto id = nth_id(t * 100 + i).to_string();
      EXPECT_TRUE(on_disk.count(id) || answered.count(id)) << "lost " << id;
    }
  }
  // Every file left is a whole record (load would have deleted a torn one).
  auto listed = list_outbox_files(*outbox);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), records->size());
}

}  // namespace
}  // namespace calmhand::desktop
