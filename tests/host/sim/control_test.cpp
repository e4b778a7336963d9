// The control surface: observer slot, request flags taken by exchange, and
// the wake path.

#include <gtest/gtest.h>

#include "calmhand/platform-windows/control.hpp"
#include "calmhand/platform-windows/sim/sim_desktop.hpp"

namespace calmhand::host {
namespace {

struct CountingObserver : HostObserver {
  explicit CountingObserver(int* destroyed_count) : destroyed(destroyed_count) {}
  ~CountingObserver() override { ++*destroyed; }
  void on_status(const HostSnapshot&) override {}
  void on_trace_sample(const TraceSample&) override {}
  QueueStats queue_stats() override { return {7, 9}; }
  void on_host_event(HostEvent) override {}
  int* destroyed;
};

TEST(HostControl, SecondObserverIsDestroyedAtOnceAndFirstStays) {
  int first_gone = 0;
  int second_gone = 0;
  HostControl control;
  EXPECT_EQ(control.observer(), nullptr);

  auto first = std::make_unique<CountingObserver>(&first_gone);
  HostObserver* first_ptr = first.get();
  EXPECT_TRUE(control.offer_observer(std::move(first)));
  EXPECT_FALSE(control.offer_observer(std::make_unique<CountingObserver>(&second_gone)));

  EXPECT_EQ(second_gone, 1);
  EXPECT_EQ(first_gone, 0);
  EXPECT_EQ(control.observer(), first_ptr);
  EXPECT_EQ(control.observer()->queue_stats(), (QueueStats{7, 9}));
}

TEST(HostControl, FlagsStartAtTheirNoneValues) {
  HostControl control;
  EXPECT_EQ(control.stop_requested.load(), 0);
  EXPECT_EQ(control.enabled_request.load(), 2);
  EXPECT_EQ(control.precision_request.load(), 2);
  EXPECT_EQ(control.preset_request.load(), 255);
  EXPECT_EQ(control.rearm_request.load(), 0);
  EXPECT_EQ(control.last_trace_sample_ms.load(), ~std::uint64_t{0});
  EXPECT_EQ(control.sample_trace_enabled.load(), 0);
  EXPECT_FALSE(control.take_requests().any());
}

// Every raw value of each flag, decoded, and the flag reset to none.
TEST(HostControl, TakingDecodesEveryValueAndResetsTheFlag) {
  HostControl control;
  for (int v = 0; v < 256; ++v) {
    const auto value = static_cast<std::uint8_t>(v);
    control.enabled_request.store(value);
    control.precision_request.store(value);
    control.preset_request.store(value);
    control.stop_requested.store(value);
    control.rearm_request.store(value);
    const TakenRequests taken = control.take_requests();

    if (v <= 1) {
      ASSERT_TRUE(taken.enabled.has_value());
      EXPECT_EQ(*taken.enabled, v == 1);
      ASSERT_TRUE(taken.precision.has_value());
      EXPECT_EQ(*taken.precision, v == 1);
    } else {
      EXPECT_FALSE(taken.enabled.has_value()) << v;
      EXPECT_FALSE(taken.precision.has_value()) << v;
    }
    if (v <= 6) {
      EXPECT_EQ(taken.preset, std::optional<std::uint8_t>(value));
    } else {
      EXPECT_FALSE(taken.preset.has_value()) << v;
    }
    EXPECT_EQ(taken.stop, v != 0);
    EXPECT_EQ(taken.rearm, v != 0);

    EXPECT_EQ(control.enabled_request.load(), kEnabledNone);
    EXPECT_EQ(control.precision_request.load(), kPrecisionNone);
    EXPECT_EQ(control.preset_request.load(), kPresetNone);
    EXPECT_EQ(control.stop_requested.load(), kStopNone);
    EXPECT_EQ(control.rearm_request.load(), kRearmNone);
  }
}

TEST(HostControl, ValueWrittenTwiceBeforeTheTakeCountsOnceWithTheLastValue) {
  HostControl control;
  control.request(control.enabled_request, 0);
  control.request(control.enabled_request, 1);
  const TakenRequests taken = control.take_requests();
  EXPECT_EQ(taken.enabled, std::optional<bool>(true));
  EXPECT_FALSE(control.take_requests().enabled.has_value());
}

TEST(HostControl, RequestCallsTheWakeCallbackEveryTime) {
  HostControl control;
  control.request(control.rearm_request, 1);  // no callback yet: nothing happens
  int wakes = 0;
  ASSERT_TRUE(control.set_wake([&] { ++wakes; }));
  EXPECT_FALSE(control.set_wake([] {}));  // set once, never replaced
  control.request(control.enabled_request, 1);
  control.request(control.rearm_request, 1);
  EXPECT_EQ(wakes, 2);
  // The request written before the wake path existed is still there.
  EXPECT_TRUE(control.take_requests().rearm);
}

TEST(HostControl, WakePostsToTheRunningHostThreadOnlyWhileItRuns) {
  sim::SimDesktop desktop;
  HostControl control;
  control.wake();  // before the host runs: nothing

  publish_host_thread(control, desktop);
  EXPECT_EQ(control.host_thread_id.load(), desktop.thread_id_of_caller());
  control.request(control.preset_request, 3);

  Message m;
  ASSERT_TRUE(desktop.peek_message(m, true));
  EXPECT_EQ(m.message, msg::kHostWake);
  EXPECT_EQ(m.wparam, 0u);
  EXPECT_EQ(m.lparam, 0);
  EXPECT_FALSE(desktop.peek_message(m, true));

  retire_host_thread(control);
  control.wake();
  EXPECT_FALSE(desktop.peek_message(m, true));
  EXPECT_EQ(desktop.call_count(WinCall::post_thread_message), 1u);
}

TEST(HostControl, ASecondHostStartKeepsTheFirstWakeCallback) {
  sim::SimDesktop desktop;
  HostControl control;
  publish_host_thread(control, desktop);
  retire_host_thread(control);
  publish_host_thread(control, desktop);
  control.wake();
  Message m;
  EXPECT_TRUE(desktop.peek_message(m, true));
  EXPECT_FALSE(desktop.peek_message(m, true));
}

TEST(HostControl, ProcessInstanceIsOneObject) { EXPECT_EQ(&process_host_control(), &process_host_control()); }

}  // namespace
}  // namespace calmhand::host
