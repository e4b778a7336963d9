#include "calmhand/desktop/pump/pump_channel.hpp"

#include "calmhand/desktop/pump/status_pump.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace calmhand::desktop {
namespace {

using std::chrono::steady_clock;

host::HostEvent event_of(int i) { return static_cast<host::HostEvent>(i % 3); }

struct Fixture {
  PumpChannel channel = make_pump_channel();
  std::shared_ptr<PumpQueueStats> stats = std::make_shared<PumpQueueStats>();
};

// Takes whatever waits right now.
std::vector<PumpMessage> drain(PumpReceiver& receiver) {
  std::vector<PumpMessage> out;
  for (;;) {
    auto got = receiver.receive_until(steady_clock::now());
    if (!std::holds_alternative<PumpMessage>(got)) return out;
    out.push_back(std::move(std::get<PumpMessage>(got)));
  }
}

TEST(PumpChannel, AStalledPumpKeepsSixtyFourAndCountsTheRest) {
  Fixture f;
  PumpObserver observer(f.channel.sender, f.stats);
  EXPECT_EQ(observer.queue_stats(), (host::QueueStats{0, 0}));
  for (int i = 0; i < 100; ++i) observer.on_host_event(event_of(i));
  EXPECT_EQ(f.stats->in_flight.load(), 64u);
  EXPECT_EQ(observer.queue_stats(), (host::QueueStats{64, 36}));
  // Reading the counters resets nothing.
  EXPECT_EQ(observer.queue_stats(), (host::QueueStats{64, 36}));

  // The 64 that entered come out in the order they were sent.
  const auto got = drain(f.channel.receiver);
  ASSERT_EQ(got.size(), 64u);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(std::get<host::HostEvent>(got[i]), event_of(i)) << i;
}

TEST(PumpChannel, EverySendAfterTheReaderIsGoneIsDropped) {
  Fixture f;
  PumpObserver observer(f.channel.sender, f.stats);
  { PumpReceiver gone = std::move(f.channel.receiver); }
  for (int i = 0; i < 5; ++i) observer.on_trace_sample(host::TraceSample{});
  EXPECT_EQ(observer.queue_stats(), (host::QueueStats{0, 5}));
  EXPECT_EQ(f.stats->in_flight.load(), 0u);
}

TEST(PumpChannel, AStatusOwnsItsTextsAndLatencyBlock) {
  Fixture f;
  PumpObserver observer(f.channel.sender, f.stats);
  std::string quit = "Ctrl+Alt+M";
  std::string reason = "echo-gate";
  host::HostSnapshot s;
  s.quit_hotkey = quit;
  s.disarmed_reason = reason;
  s.steadiness_pct = 61.5;
  s.echo_us.counts[3] = 7;
  s.queue_high_water = 9;
  s.tray_state = 2;
  s.preset = 6;
  s.send_input_last_error = 0xFFFFFFFFu;
  observer.on_status(s);
  s.pause_hotkey = std::string_view("later");
  observer.on_status(s);
  // The host reuses its buffers once the call is over.
  quit.assign("XXXXXXXXXX");
  reason.assign("XXXXXXXXX");

  const auto got = drain(f.channel.receiver);
  ASSERT_EQ(got.size(), 2u);
  const auto& first = std::get<PumpStatus>(got[0]);
  EXPECT_EQ(first.quit_hotkey, "Ctrl+Alt+M");
  EXPECT_EQ(first.disarmed_reason, "echo-gate");
  EXPECT_FALSE(first.pause_hotkey.has_value());
  EXPECT_EQ(first.steadiness_pct, 61.5);
  ASSERT_NE(first.latency, nullptr);
  EXPECT_EQ(first.latency->echo_us.counts[3], 7u);
  EXPECT_EQ(first.latency->queue_high_water, 9u);
  EXPECT_EQ(first.verdict, 2);
  EXPECT_EQ(first.preset, 6);
  EXPECT_EQ(first.send_input_last_error, -1);
  EXPECT_EQ(std::get<PumpStatus>(got[1]).pause_hotkey, "later");
}

TEST(PumpChannel, ClosesWhenTheLastSenderGoesAfterHandingOutWhatWaits) {
  Fixture f;
  PumpSender second = f.channel.sender;
  PumpMessage m = host::HostEvent::Quit;
  ASSERT_TRUE(f.channel.sender.try_send(m));
  f.channel.sender = PumpSender();
  // One sending end is left: no close, the wait times out.
  auto got = f.channel.receiver.receive_until(steady_clock::now());
  ASSERT_TRUE(std::holds_alternative<PumpMessage>(got));
  got = f.channel.receiver.receive_until(steady_clock::now() + std::chrono::milliseconds(1));
  EXPECT_TRUE(std::holds_alternative<PumpTimedOut>(got));

  PumpMessage last = host::HostEvent::OpenFeedback;
  ASSERT_TRUE(second.try_send(last));
  second = PumpSender();
  got = f.channel.receiver.receive_until(steady_clock::now());
  ASSERT_TRUE(std::holds_alternative<PumpMessage>(got));
  EXPECT_EQ(std::get<host::HostEvent>(std::get<PumpMessage>(got)), host::HostEvent::OpenFeedback);
  got = f.channel.receiver.receive_until(steady_clock::now() + std::chrono::seconds(5));
  EXPECT_TRUE(std::holds_alternative<PumpClosed>(got));
}

TEST(PumpChannel, AWaitingReaderWakesForAMessageAndForTheClose) {
  Fixture f;
  std::thread sender([s = std::move(f.channel.sender), stats = f.stats]() mutable {
    send_pump_message(s, *stats, PumpMessage(host::HostEvent::OpenMainWindow));
    // Releasing the last sending end closes the channel.
  });
  const auto deadline = steady_clock::now() + std::chrono::seconds(30);
  auto got = f.channel.receiver.receive_until(deadline);
  ASSERT_TRUE(std::holds_alternative<PumpMessage>(got));
  got = f.channel.receiver.receive_until(deadline);
  EXPECT_TRUE(std::holds_alternative<PumpClosed>(got));
  sender.join();
}

// The real pump loop as the only reader: every message it takes leaves the
// in-flight count, so the count settles at 0 and stays within the room.
TEST(PumpChannel, ALivePumpTakesEachMessageOffTheInFlightCount) {
  Fixture f;
  std::mutex mutex;
  std::condition_variable cv;
  std::uint64_t taken = 0;
  StatusPumpParts parts;
  parts.stats = f.stats;
  parts.diag = [](std::string_view) {};
  parts.traces.offer_sample = [&](const host::TraceSample&) {
    std::lock_guard lock(mutex);
    ++taken;
    cv.notify_all();
  };
  std::thread pump([&parts, receiver = std::move(f.channel.receiver)]() mutable {
    run_status_pump(std::move(parts), std::move(receiver));
  });
  constexpr std::uint64_t kSent = 500;
  {
    PumpObserver observer(std::move(f.channel.sender), f.stats);
    for (std::uint64_t i = 0; i < kSent; ++i) observer.on_trace_sample(host::TraceSample{});
    std::unique_lock lock(mutex);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return taken + f.stats->dropped.load() == kSent; }))
        << taken << " taken";
  }
  EXPECT_EQ(f.stats->in_flight.load(), 0u);
  // A send counts itself before it looks for room, so the count it read can
  // be stale by the time a slot frees: up to the 64 waiting plus the one
  // the pump has taken but not yet subtracted. Its own message on top makes
  // two over the room the most a live pump with one sender can show; a pump
  // that never subtracted would show all 500.
  EXPECT_LE(f.stats->high_water.load(), kPumpChannelCapacity + 2);
  // The observer was the last sending end: the pump ends with the channel.
  pump.join();
}

// Four host-like senders against one reader: every message is either
// received, in its sender's order, or counted as dropped.
TEST(PumpChannelStress, ConcurrentSendersLoseNothingUncounted) {
  Fixture f;
  constexpr int kSenders = 4;
  constexpr int kPerSender = 20000;
  std::vector<std::thread> senders;
  for (int k = 0; k < kSenders; ++k) {
    senders.emplace_back([&, k, s = f.channel.sender]() mutable {
      for (int i = 0; i < kPerSender; ++i) {
        host::TraceSample sample;
        sample.t_ms = static_cast<std::uint64_t>(i);
        sample.flags = static_cast<std::uint8_t>(k);
        send_pump_message(s, *f.stats, PumpMessage(sample));
      }
    });
  }
  f.channel.sender = PumpSender();
  std::vector<std::int64_t> last(kSenders, -1);
  std::uint64_t received = 0;
  for (;;) {
    auto got = f.channel.receiver.receive_until(steady_clock::now() + std::chrono::seconds(30));
    if (std::holds_alternative<PumpClosed>(got)) break;
    ASSERT_TRUE(std::holds_alternative<PumpMessage>(got)) << "no message within 30 s";
    f.stats->in_flight.fetch_sub(1);
    const auto& sample = std::get<host::TraceSample>(std::get<PumpMessage>(got));
    EXPECT_GT(static_cast<std::int64_t>(sample.t_ms), last[sample.flags]);
    last[sample.flags] = static_cast<std::int64_t>(sample.t_ms);
    ++received;
  }
  for (auto& t : senders) t.join();
  EXPECT_EQ(received + f.stats->dropped.load(), std::uint64_t{kSenders} * kPerSender);
  EXPECT_EQ(f.stats->in_flight.load(), 0u);
  // The high-water mark is exact only for one sender (the host thread): a
  // concurrent attempt that is about to fail is already counted in flight.
}

}  // namespace
}  // namespace calmhand::desktop
