// The armed hook road allocates nothing after warm-up: real moves steadied
// by each preset's engine, targets posted and sent, their echoes matched,
// trace samples flowing. Global operator new is counted (this executable
// only).

#include <gtest/gtest.h>


#include "calmhand/test/allocation_counter.hpp"
#include "road_fixture.hpp"

namespace calmhand::host::testing {
namespace {

struct QuietObserver : HostObserver {
  std::uint64_t samples = 0;
  void on_status(const HostSnapshot&) override {}
  void on_trace_sample(const TraceSample&) override { ++samples; }
  QueueStats queue_stats() override { return {}; }
  void on_host_event(HostEvent) override {}
};

class ArmedPathAllocation : public RoadFixture, public ::testing::WithParamInterface<std::uint8_t> {};

TEST_P(ArmedPathAllocation, NothingAfterWarmUp) {
  auto owned = std::make_unique<QuietObserver>();
  QuietObserver* observer = owned.get();
  control.offer_observer(std::move(owned));
  control.sample_trace_enabled.store(1);
  with_state([&](HookLoopState& s) {
    s.engine = engine::build_engine(GetParam());
    s.preset = GetParam();
  });
  arm();

  // A wobbling sweep: every move steadied, every target sent and echoed.
  std::int32_t x = 600;
  const auto one_move = [&](int i) {
    api.advance_us(8000);
    api.ticks += 8;
    api.file_time += 80000;
    x += (i % 3 == 0) ? -2 : 3;
    move_to({x, 540 + (i % 5) - 2});
    if (injector.take_and_send()) {
      const MouseInput& in = api.sent.back();
      const NormPoint n{static_cast<double>(in.dx), static_cast<double>(in.dy)};
      const Point landing{landing_pixel(static_cast<std::uint32_t>(n.x), 0, 1920),
                          landing_pixel(static_cast<std::uint32_t>(n.y), 0, 1080)};
      echo_at(static_cast<std::uint16_t>(in.extra_info & 0xFFFFu), landing);
    }
  };
  api.sent.reserve(4000);
  for (int i = 0; i < 400; ++i) one_move(i);

  calmhand::test::reset_allocation_count();
  calmhand::test::set_allocation_counting(true);
  for (int i = 400; i < 2400; ++i) one_move(i);
  calmhand::test::set_allocation_counting(false);

  EXPECT_EQ(calmhand::test::allocation_count(), 0u);
  with_state([](HookLoopState& s) {
    EXPECT_EQ(s.mode, HostMode::armed);
    EXPECT_GT(s.injects_issued, 500u);
    EXPECT_EQ(s.echo_mismatches, 0u);
  });
  EXPECT_GT(observer->samples, 100u);
  with_state([](HookLoopState& s) { engine::drop_engine(std::move(s.engine)); });
}

INSTANTIATE_TEST_SUITE_P(EveryPreset, ArmedPathAllocation, ::testing::Range<std::uint8_t>(0, 7));

}  // namespace
}  // namespace calmhand::host::testing
