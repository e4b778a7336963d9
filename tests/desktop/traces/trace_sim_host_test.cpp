// A trace recorded from the real host on the simulated desktop while the
// synthetic hand moves. The status pump is not part of this suite: a test
// observer hands every host trace sample straight to the capture, as the
// pump does with each trace sample message.

#include <gtest/gtest.h>

#include "calmhand/desktop/traces/trace_commands.hpp"
#include "calmhand/platform-windows/win_api.hpp"
#include "host_fixture.hpp"
#include "trace_fixtures.hpp"

namespace calmhand::desktop {
namespace {

using namespace trace_testing;

// The host's own wall clock (the one that stamps its samples).
class SimWallClock final : public Clock {
 public:
  explicit SimWallClock(host::WinApi& api) : api_(api) {}
  std::uint64_t unix_ms() const override { return host::unix_ms_from_file_time(api_.system_time_file_time()); }
  std::uint64_t monotonic_us() const override { return 0; }

 private:
  host::WinApi& api_;
};

class CaptureObserver final : public host::HostObserver {
 public:
  CaptureObserver(std::shared_ptr<SharedTraceStore> store, std::vector<host::TraceSample>& seen)
      : store_(std::move(store)), seen_(seen) {}
  void on_status(const host::HostSnapshot&) override {}
  void on_trace_sample(const host::TraceSample& sample) override {
    seen_.push_back(sample);
    offer_trace_sample(*store_, sample);
  }
  host::QueueStats queue_stats() override { return {}; }
  void on_host_event(host::HostEvent) override {}

 private:
  std::shared_ptr<SharedTraceStore> store_;
  std::vector<host::TraceSample>& seen_;
};

class TraceOnSimDesktop : public host::testing::HostScenario {};

TEST_F(TraceOnSimDesktop, RecordsTheHandsPathTenMillisecondsApart) {
  TraceRig rig;
  SimWallClock wall(sim);
  auto ctx = rig.context();
  ctx.control = &control;
  ctx.clock = &wall;
  std::vector<host::TraceSample> seen;
  control.offer_observer(std::make_unique<CaptureObserver>(rig.store, seen));
  start();
  ASSERT_TRUE(arm_with_moves());

  auto started = start_trace(ctx);
  ASSERT_TRUE(started) << started.error();
  const std::uint64_t t0 = wall.unix_ms();
  for (int i = 0; i < 150; ++i) move(3, (i % 4) == 0 ? 1 : 0, 4);  // 600 ms of a steady drift right
  auto stopped = stop_trace(ctx);
  ASSERT_TRUE(stopped) << stopped.error();
  const std::size_t offered = seen.size();
  move(3, 0);  // after the stop the host sends nothing more
  EXPECT_EQ(seen.size(), offered);

  ASSERT_GT(offered, 40u);
  EXPECT_EQ(stopped->sample_count, offered);
  const auto file = *real_files().read(rig.dir / trace_file_name(*stopped->trace_id));
  const auto decoded = decode_trace(file);
  ASSERT_EQ(decoded.samples.size(), offered);
  EXPECT_EQ(decoded.duration_ms, wall.unix_ms() - t0 - 8);  // the last move's settle came after the stop
  for (std::size_t i = 0; i < offered; ++i) {
    const auto& s = seen[i];
    const auto& d = decoded.samples[i];
    EXPECT_EQ(d.t_ms, s.t_ms - t0) << i;
    EXPECT_EQ(d.raw_x, static_cast<float>(s.raw_x)) << i;
    EXPECT_EQ(d.raw_y, static_cast<float>(s.raw_y)) << i;
    EXPECT_EQ(d.filtered_x, static_cast<float>(s.filtered_x)) << i;
    EXPECT_EQ(d.filtered_y, static_cast<float>(s.filtered_y)) << i;
    if (i > 0) {
      EXPECT_GE(d.t_ms - decoded.samples[i - 1].t_ms, 10) << i;
      EXPECT_GE(d.raw_x, decoded.samples[i - 1].raw_x) << i;  // the hand only drifts right
    }
  }
  EXPECT_GT(decoded.samples.back().raw_x - decoded.samples.front().raw_x, 100.0f);
}

}  // namespace
}  // namespace calmhand::desktop
