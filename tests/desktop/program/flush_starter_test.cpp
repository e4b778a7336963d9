// The flush starters: one pass per queue at a time, nothing without a
// queue, records or a place to deliver to, and a running flag that is
// cleared whatever becomes of the pass.

#include <gtest/gtest.h>

#include <barrier>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "calmhand/desktop/program/desktop_host.hpp"
#include "calmhand/desktop/traces/trace_outbox.hpp"
#include "calmhand/test/temp_dir.hpp"

namespace calmhand::desktop {
namespace {

// Keeps the bodies instead of starting threads, so a test decides when a
// pass runs; can be told to refuse like a system out of threads.
struct HeldSpawner {
  std::mutex mutex;
  std::vector<std::function<void()>> bodies;
  bool refuse = false;

  ThreadSpawner spawner() {
    return [this](std::function<void()> body) {
      std::lock_guard lock(mutex);
      if (refuse) return false;
      bodies.push_back(std::move(body));
      return true;
    };
  }
  void run_all() {
    std::vector<std::function<void()>> taken;
    {
      std::lock_guard lock(mutex);
      taken.swap(bodies);
    }
    for (auto& body : taken) body();
  }
};

TEST(FlushStarter, SixteenRacingStartsStartOnePass) {
  HeldSpawner held;
  std::atomic<bool> pending{true};
  auto running = std::make_shared<std::atomic<bool>>(false);
  std::atomic<int> passes{0};
  std::atomic<int> started{0};
  const ThreadSpawner spawn = held.spawner();

  constexpr int kThreads = 16;
  std::barrier gate(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      gate.arrive_and_wait();
      if (start_flush_pass(pending, running, [&] { ++passes; }, spawn)) ++started;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(started.load(), 1);
  EXPECT_EQ(held.bodies.size(), 1u);
  EXPECT_TRUE(running->load());

  held.run_all();
  EXPECT_EQ(passes.load(), 1);
  EXPECT_FALSE(running->load());
  // Records still pending after the pass: the next start runs again.
  EXPECT_TRUE(start_flush_pass(pending, running, [&] { ++passes; }, spawn));
}

TEST(FlushStarter, FailedSpawnAndThrowingPassClearTheFlag) {
  HeldSpawner held;
  std::atomic<bool> pending{true};
  auto running = std::make_shared<std::atomic<bool>>(false);
  const ThreadSpawner spawn = held.spawner();

  held.refuse = true;
  EXPECT_FALSE(start_flush_pass(pending, running, [] {}, spawn));
  EXPECT_FALSE(running->load());

  const ThreadSpawner throwing_spawn = [](std::function<void()>) -> bool { throw std::runtime_error("no threads"); };
  EXPECT_FALSE(start_flush_pass(pending, running, [] {}, throwing_spawn));
  EXPECT_FALSE(running->load());

  held.refuse = false;
  ASSERT_TRUE(start_flush_pass(pending, running, [] { throw std::runtime_error("pass failed"); }, spawn));
  held.run_all();
  EXPECT_FALSE(running->load());

  int passes = 0;
  ASSERT_TRUE(start_flush_pass(pending, running, [&] { ++passes; }, spawn));
  held.run_all();
  EXPECT_EQ(passes, 1);
}

TEST(FlushStarter, ClearPendingStartsNothing) {
  HeldSpawner held;
  std::atomic<bool> pending{false};
  auto running = std::make_shared<std::atomic<bool>>(false);
  EXPECT_FALSE(start_flush_pass(pending, running, [] {}, held.spawner()));
  EXPECT_TRUE(held.bodies.empty());
  EXPECT_FALSE(running->load());
}

// The three starters of the state: what each needs before it starts a pass.
TEST(FlushStarter, StartersOfTheStateNeedTheirQueueAndEndpoint) {
  test::TempDir dir;
  HeldSpawner held;
  std::vector<std::string> ran;
  DesktopRuntime runtime;
  runtime.spawn = held.spawner();
  runtime.passes.health = [&](const FlushJob<Outbox>& job) {
    EXPECT_EQ(job.timeout, std::chrono::seconds(10));
    ran.push_back("health");
  };
  runtime.passes.feedback = [&](const FlushJob<Outbox>& job) {
    EXPECT_EQ(job.timeout, std::chrono::seconds(15));
    ran.push_back("feedback");
  };
  runtime.passes.trace = [&](const FlushJob<TraceOutbox>& job) {
    EXPECT_EQ(job.timeout, std::chrono::seconds(10));
    ran.push_back("trace");
  };
  runtime.passes.trace_pending = [](const TraceOutbox& queue) { return &queue.pending; };

  DesktopHost host;
  host.runtime = std::make_shared<const DesktopRuntime>(runtime);
  host.health_flush_running = std::make_shared<std::atomic<bool>>(false);
  host.feedback_flush_running = std::make_shared<std::atomic<bool>>(false);
  host.trace_flush_running = std::make_shared<std::atomic<bool>>(false);

  // No queues at all.
  EXPECT_FALSE(spawn_health_flush(host));
  EXPECT_FALSE(spawn_trace_flush(host));
  EXPECT_FALSE(spawn_feedback_flush(host));

  host.health_queue = std::make_shared<Outbox>(real_files(), dir / "telemetry-outbox");
  host.feedback_queue = std::make_shared<Outbox>(real_files(), dir / "feedback-outbox", "feedback-");
  host.trace_queue = std::make_shared<TraceOutbox>(real_files(), dir / "traces");
  host.feedback_endpoint = std::make_shared<const std::string>("https://f.test/api/feedback");
  // Without a telemetry endpoint neither the health nor the trace pass
  // starts; feedback needs only its queue.
  EXPECT_FALSE(spawn_health_flush(host));
  EXPECT_FALSE(spawn_trace_flush(host));
  EXPECT_TRUE(spawn_feedback_flush(host));
  EXPECT_FALSE(spawn_feedback_flush(host));  // one is running

  host.telemetry_endpoint = std::make_shared<const std::string>("https://t.test/api/telemetry/session");
  host.health_queue->pending = false;
  EXPECT_FALSE(spawn_health_flush(host));
  host.health_queue->pending = true;
  EXPECT_TRUE(spawn_health_flush(host));
  EXPECT_TRUE(spawn_trace_flush(host));

  held.run_all();
  EXPECT_EQ(ran, (std::vector<std::string>{"feedback", "health", "trace"}));
  EXPECT_FALSE(host.trace_flush_running->load());
  EXPECT_FALSE(host.health_flush_running->load());
  EXPECT_FALSE(host.feedback_flush_running->load());
}

}  // namespace
}  // namespace calmhand::desktop
