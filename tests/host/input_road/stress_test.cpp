// The hook-to-injector hand-off on real threads: the mailbox (newest wins,
// nothing taken twice, no lost wake-up) and the EchoTable (each send time
// consumed at most once, always with its own sequence). Bounded in count and
// in time; run under ThreadSanitizer in CI.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "calmhand/platform-windows/echo_gate.hpp"
#include "calmhand/platform-windows/hook_loop_state.hpp"
#include "calmhand/platform-windows/injector.hpp"
#include "fake_win_api.hpp"

namespace calmhand::host {
namespace {

using Clock = std::chrono::steady_clock;

// A 32-bit post counter spread over x and y, so that every target is unique.
InjectorTarget target_of(std::uint32_t n) {
  return {static_cast<std::uint16_t>(n & 0xFFFFu), static_cast<std::uint16_t>(n >> 16),
          static_cast<std::uint16_t>(n % 0xFFFFu)};
}
std::uint32_t number_of(const InjectorTarget& t) { return std::uint32_t{t.nx} | (std::uint32_t{t.ny} << 16); }

constexpr std::uint32_t kStop = 0xFFFFFFFFu;

TEST(MailboxStress, NoTargetTakenTwiceAndTheNewestAlwaysArrives) {
  InjectorMailbox box;
  std::atomic<std::uint32_t> last_taken{0};
  std::atomic<bool> order_broken{false};
  std::atomic<std::uint64_t> taken_count{0};

  std::thread injector([&] {
    std::uint32_t previous = 0;
    for (;;) {
      const std::uint32_t n = number_of(box.wait_take());
      if (n == kStop) return;
      if (n <= previous) order_broken = true;  // taken twice or out of order
      previous = n;
      taken_count.fetch_add(1);
      last_taken.store(n);
    }
  });

  const auto deadline = Clock::now() + std::chrono::seconds(20);
  std::uint64_t overwritten = 0;
  std::uint32_t n = 1;
  for (int burst = 0; burst < 400 && Clock::now() < deadline; ++burst) {
    // A burst of posts faster than the injector takes them ...
    for (int i = 0; i < 200; ++i, ++n) {
      if (box.post(target_of(n))) ++overwritten;
    }
    const std::uint32_t newest = n - 1;
    // ... then the newest must arrive although the injector may be asleep.
    const auto wait_until = Clock::now() + std::chrono::seconds(5);
    while (last_taken.load() != newest && Clock::now() < wait_until) std::this_thread::yield();
    ASSERT_EQ(last_taken.load(), newest) << "a post was lost after burst " << burst;
  }
  box.post(target_of(kStop));
  injector.join();

  EXPECT_FALSE(order_broken.load());
  // Every post was either taken or counted as overwritten.
  EXPECT_EQ(taken_count.load() + overwritten, std::uint64_t{n - 1});
}

TEST(MailboxStress, SinglePostsWakeASleepingInjector) {
  InjectorMailbox box;
  std::atomic<std::uint32_t> last_taken{0};
  std::thread injector([&] {
    for (;;) {
      const std::uint32_t n = number_of(box.wait_take());
      if (n == kStop) return;
      last_taken.store(n);
    }
  });
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  for (std::uint32_t n = 1; n <= 3000 && Clock::now() < deadline; ++n) {
    box.post(target_of(n));
    const auto wait_until = Clock::now() + std::chrono::seconds(5);
    while (last_taken.load() != n && Clock::now() < wait_until) std::this_thread::yield();
    ASSERT_EQ(last_taken.load(), n) << "wake-up lost";
  }
  box.post(target_of(kStop));
  injector.join();
}

// SendInput as seen from the injector thread, guarded for the test thread.
class LockedSendInput : public testing::FakeWinApi {
 public:
  std::uint32_t send_input(std::span<const MouseInput> inputs) override {
    std::lock_guard<std::mutex> lock(mutex);
    for (const MouseInput& in : inputs) sent_extra.push_back(in.extra_info);
    return static_cast<std::uint32_t>(inputs.size());
  }
  std::vector<std::uintptr_t> snapshot() {
    std::lock_guard<std::mutex> lock(mutex);
    return sent_extra;
  }
  std::mutex mutex;
  std::vector<std::uintptr_t> sent_extra;
};

TEST(InjectorStress, EveryTargetIsSentAtMostOnceInOrderAndTheNewestIsSent) {
  LockedSendInput api;
  const HostClock clock(api);
  Injector injector(api, clock);
  std::atomic<bool> stop{false};
  // The thread body of the injector, with a way out for the test.
  std::thread thread([&] {
    while (!stop.load()) injector.send(injector.mailbox().wait_take());
  });

  const auto deadline = Clock::now() + std::chrono::seconds(20);
  std::uint32_t posted = 0;
  for (int burst = 0; burst < 300 && Clock::now() < deadline; ++burst) {
    const int count = 1 + burst % 50;
    for (int i = 0; i < count; ++i) {
      ++posted;
      injector.mailbox().post({0, 0, static_cast<std::uint16_t>(posted % 0xFFFFu)});
    }
    const auto newest = echo_extra_info(static_cast<std::uint16_t>(posted % 0xFFFFu));
    const auto wait_until = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < wait_until) {
      const auto sent = api.snapshot();
      if (!sent.empty() && sent.back() == newest) break;
      std::this_thread::yield();
    }
    const auto sent = api.snapshot();
    ASSERT_FALSE(sent.empty());
    ASSERT_EQ(sent.back(), newest) << "the newest target of burst " << burst << " was not sent";
  }
  stop = true;
  injector.mailbox().post({0, 0, 0});
  thread.join();

  // Sequences only ever grow (posted below 0xFFFF, so no wrap): nothing was
  // sent twice or out of order.
  const auto sent = api.snapshot();
  for (std::size_t i = 1; i + 1 < sent.size(); ++i) ASSERT_LT(sent[i - 1] & 0xFFFFu, sent[i] & 0xFFFFu);
  EXPECT_LE(sent.size(), std::size_t{posted} + 1);
}

TEST(EchoTableStress, EachSendTimeIsClaimedOnceWithItsOwnSequence) {
  EchoTable table;
  constexpr std::uint32_t kSends = 300000;
  std::atomic<std::uint32_t> published{0};

  // The injector side: sequence n % 0xFFFF with the send time n + 1, some
  // sends failing and clearing their slot again.
  std::thread writer([&] {
    for (std::uint32_t n = 0; n < kSends; ++n) {
      const auto seq = static_cast<std::uint16_t>(n % 0xFFFFu);
      table.record_send(seq, std::uint64_t{n} + 1);
      if (n % 7 == 3) table.cancel_send(seq);
      published.store(n + 1, std::memory_order_release);
    }
  });

  // The hook side: claims recent sequences, as late echoes would.
  std::vector<std::uint8_t> claimed(kSends, 0);
  bool wrong_sequence = false;
  bool twice = false;
  std::uint64_t hits = 0;
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  for (;;) {
    const std::uint32_t upto = published.load(std::memory_order_acquire);
    for (std::uint32_t back = 1; back <= 40 && back <= upto; ++back) {
      const std::uint32_t n = upto - back;
      const auto seq = static_cast<std::uint16_t>(n % 0xFFFFu);
      if (const auto sent = table.claim(seq)) {
        const std::uint64_t m = *sent - 1;
        if (m >= kSends || m % 0xFFFFu != seq) {
          wrong_sequence = true;
        } else {
          if (claimed[m] != 0) twice = true;
          claimed[m] = 1;
          ++hits;
        }
      }
    }
    if (upto == kSends || Clock::now() > deadline) break;
  }
  writer.join();
  EXPECT_FALSE(wrong_sequence);
  EXPECT_FALSE(twice);
  EXPECT_GT(hits, 0u);
}

}  // namespace
}  // namespace calmhand::host
