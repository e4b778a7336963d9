// The pump, the commands and delivery passes at once on one store and one
// queue: no deadlock, no lost record, every answer well-formed. Bounded by
// iteration counts, never by time.

#include <gtest/gtest.h>

#include <thread>

#include "calmhand/desktop/traces/trace_flush.hpp"
#include "calmhand/test/fake_https_client.hpp"
#include "trace_fixtures.hpp"

namespace calmhand::desktop {
namespace {

using namespace trace_testing;
using namespace std::chrono_literals;

TEST(TraceConcurrency, PumpCommandsAndPassesTogether) {
  TraceRig rig;
  test::FakeHttpsClient http;  // accepts everything
  auto ctx = rig.context();
  std::atomic<bool> done{false};

  std::thread pump([&] {
    while (!done.load()) {
      const std::uint64_t t = rig.clock.unix_ms();
      pump_trace_sample(ctx, host_sample(t));
      (void)end_expired_trace_capture(ctx, t);
      (void)trace_capture_expired(*rig.store, t);
    }
  });
  std::thread passes([&] {
    while (!done.load()) {
      auto r = flush_trace_outbox(*rig.queue, http, rig.clock.unix_ms(), "https://t.example/api", 1s);
      EXPECT_TRUE(r) << (r ? "" : r.error().text());
    }
  });

  std::vector<Uuid> stopped;
  for (int i = 0; i < 60; ++i) {
    rig.clock.advance_ms(1000);
    auto started = start_trace(ctx);
    if (!started) {
      EXPECT_TRUE(started.error() == "trace_already_active" || started.error() == "trace_delivery_queue_full")
          << started.error();
    }
    auto status = get_trace_status(ctx);
    ASSERT_TRUE(status);
    rig.clock.advance_ms(i % 2 == 0 ? 500 : 9'600);  // odd rounds may end on the pump
    auto s = stop_trace(ctx);
    ASSERT_TRUE(s || s.error() == "trace_delivery_queue_full") << s.error();
    if (s && s->trace_id) stopped.push_back(*s->trace_id);
    if (i % 3 == 0 && !stopped.empty()) {
      auto d = delete_trace(ctx, stopped.back().to_string());
      ASSERT_TRUE(d) << d.error();
    }
  }
  done = true;
  pump.join();
  passes.join();

  // With the faults of nothing and a service that accepts all, the queue
  // drains to uploaded records; deletions are forgotten once sent.
  rig.clock.advance_ms(1000);
  ASSERT_TRUE(flush_trace_outbox(*rig.queue, http, rig.clock.unix_ms(), "https://t.example/api", 1s));
  auto left = load_trace_delivery_records(rig.files, rig.dir.path());
  ASSERT_TRUE(left);
  EXPECT_LE(left->size(), kTraceQueueMaxRecords);
  for (const auto& r : *left) EXPECT_EQ(r.state, TraceDeliveryState::uploaded);
  EXPECT_LE(rig.store->lock()->saved_traces.size(), kSavedTracesKept);
}

}  // namespace
}  // namespace calmhand::desktop
