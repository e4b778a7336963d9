// post_to_injector's bookkeeping and the injector's take-and-send step, run
// by hand so that every interleaving is the test's choice.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "road_fixture.hpp"

namespace calmhand::host::testing {
namespace {

class InjectorPost : public RoadFixture {
 protected:
  PostResult post(HookLoopState& s, std::uint16_t nx, Point landing) {
    return post_to_injector(s, injector, nx, 100, landing.x, landing.y,
                            Point{landing.x + s.last_echo_offset.dx, landing.y + s.last_echo_offset.dy});
  }
};

TEST_F(InjectorPost, SequenceSkipsTheProbeSequenceWhenItWraps) {
  with_state([&](HookLoopState& s) {
    s.next_seq = 0xFFFD;
    post(s, 1, {1, 1});
    EXPECT_EQ(s.next_seq, 0xFFFEu);
    post(s, 2, {2, 1});
    EXPECT_EQ(s.next_seq, 0u);
    post(s, 3, {3, 1});
    EXPECT_EQ(s.next_seq, 1u);
    ASSERT_EQ(s.pending_echoes.size(), 1u);  // the first two were overwritten
    EXPECT_EQ(s.pending_echoes[0].seq, 0u);
  });
}

TEST_F(InjectorPost, TwoPostsBeforeTheInjectorRunsKeepOnlyTheNewest) {
  with_state([&](HookLoopState& s) {
    s.last_echo_offset = {1, -1};
    EXPECT_EQ(post(s, 10, {10, 5}), PostResult::accepted);
    EXPECT_EQ(injector.counters().mailbox_high_water.load(), 1u);
    EXPECT_EQ(post(s, 20, {20, 5}), PostResult::accepted);
    EXPECT_EQ(injector.counters().mailbox_overwrites.load(), 1u);
    EXPECT_EQ(injector.counters().mailbox_high_water.load(), 2u);
    EXPECT_EQ(s.injects_issued, 1u);
    ASSERT_EQ(s.pending_echoes.size(), 1u);
    EXPECT_EQ(s.pending_echoes[0], (PendingEcho{20, 5, 1}));  // the landing pixel, without the offset
    EXPECT_EQ(s.cursor_px, (Point{21, 4}));                   // expected: landing plus offset
  });
  EXPECT_TRUE(injector.take_and_send());
  EXPECT_FALSE(injector.take_and_send());
  ASSERT_EQ(api.sent.size(), 1u);
  EXPECT_EQ(api.sent[0].dx, 20);
  EXPECT_EQ(api.sent[0].dy, 100);
  EXPECT_EQ(api.sent[0].flags, 0xC001u);
  EXPECT_EQ(api.sent[0].mouse_data, 0u);
  EXPECT_EQ(api.sent[0].time, 0u);
  EXPECT_EQ(api.sent[0].extra_info, echo_extra_info(1));
  // High water is raised only.
  with_state([&](HookLoopState& s) { post(s, 30, {30, 5}); });
  EXPECT_EQ(injector.counters().mailbox_high_water.load(), 2u);
}

TEST_F(InjectorPost, SendStampsTheEchoTableBeforeSending) {
  api.advance_us(777);
  with_state([&](HookLoopState& s) { post(s, 1, {1, 1}); });
  injector.take_and_send();
  EXPECT_EQ(injector.echo_table().claim(0), 777u);
  EXPECT_FALSE(injector.counters().send_input_failed.load());
}

TEST_F(InjectorPost, FailedSendLeavesTheSlotEmptyAndIsCounted) {
  api.send_results = {0};
  api.error_code = kErrorAccessDenied;
  with_state([&](HookLoopState& s) { post(s, 1, {1, 1}); });
  injector.take_and_send();
  const InjectionCounters& c = injector.counters();
  EXPECT_TRUE(c.send_input_failed.load());
  EXPECT_EQ(c.send_input_failures.load(), 1u);
  EXPECT_EQ(c.send_input_last_error.load(), kErrorAccessDenied);
  EXPECT_EQ(injector.echo_table().stamp_of(0), 0u);
  // A late echo of that sequence yields no latency sample.
  with_state([&](HookLoopState& s) {
    handle_own_event(s, injector.echo_table(), 0, 1, 1, 5000);
    EXPECT_EQ(s.echo_latency_hist.total(), 0u);
    EXPECT_EQ(s.echoes_seen, 1u);
  });
  // The next success clears the flag.
  with_state([&](HookLoopState& s) { post(s, 2, {2, 1}); });
  injector.take_and_send();
  EXPECT_FALSE(c.send_input_failed.load());
  EXPECT_EQ(c.send_input_failures.load(), 1u);
}

TEST_F(InjectorPost, PostsAreRefusedWhileSendInputFailsAndTheSixteenthSuspends) {
  arm();
  injector.counters().send_input_failed.store(true);
  with_state([&](HookLoopState& s) {
    s.probe_attempts = 1;
    s.moves_since_probe = 7;
    const std::uint32_t seq_before = s.next_seq;
    EXPECT_EQ(post(s, 1, {1, 1}), PostResult::refused);
    EXPECT_EQ(s.send_failure_streak, 1u);
    EXPECT_EQ(s.next_seq, seq_before);
    EXPECT_EQ(s.injects_issued, 0u);
    EXPECT_TRUE(s.pending_echoes.empty());
  });
  // The refused target still goes out.
  EXPECT_TRUE(injector.take_and_send());
  EXPECT_EQ(api.sent.size(), 1u);
  injector.counters().send_input_failed.store(true);
  with_state([&](HookLoopState& s) {
    for (int i = 2; i <= 15; ++i) EXPECT_EQ(post(s, 1, {1, 1}), PostResult::refused);
    EXPECT_EQ(s.send_input_suspensions, 0u);
    EXPECT_EQ(s.mode, HostMode::armed);
    EXPECT_EQ(post(s, 1, {1, 1}), PostResult::refused);
    EXPECT_EQ(s.send_input_suspensions, 1u);
    EXPECT_EQ(s.suspensions, 1u);
    EXPECT_EQ(s.send_failure_streak, 0u);
    EXPECT_EQ(s.mode, HostMode::confirming);
    EXPECT_EQ(s.probe_attempts, 2u);
    EXPECT_EQ(s.moves_since_probe, 7u);
  });
}

TEST_F(InjectorPost, AnAcceptedPostEndsTheStreak) {
  with_state([&](HookLoopState& s) {
    s.send_failure_streak = 9;
    EXPECT_EQ(post(s, 1, {1, 1}), PostResult::accepted);
    EXPECT_EQ(s.send_failure_streak, 0u);
  });
}

TEST_F(InjectorPost, PostWhileTrippedIsAcceptedButDisarmsWithoutPending) {
  arm();
  with_state([&](HookLoopState& s) {
    s.mismatch_tripped = true;
    EXPECT_EQ(post(s, 1, {5, 6}), PostResult::accepted);
    EXPECT_EQ(s.mode, HostMode::disarmed_echo_gate);
    EXPECT_FALSE(s.may_arm);
    EXPECT_TRUE(s.pending_echoes.empty());
    EXPECT_EQ(s.injects_issued, 1u);
  });
}

TEST(InjectorThread, ProcessInjectorIsMadeOnceAndSendsWhatIsPosted) {
  // The process-wide injector: its thread lives until the process ends.
  // Never destroyed, like the injector whose thread keeps using them.
  static FakeWinApi& api = *new FakeWinApi;
  static const HostClock& clock = *new HostClock(api);
  Injector& first = spawn_injector(api, clock);
  EXPECT_EQ(&spawn_injector(api, clock), &first);
  first.mailbox().post({7, 8, 9});
  for (int i = 0; i < 2000 && first.echo_table().stamp_of(9) != 10; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(first.echo_table().stamp_of(9), 10u);
  // Raised before its first send, whose stamp was seen above: under load a
  // normal-priority injector would keep steadied moves waiting.
  EXPECT_EQ(api.priority_set, kThreadPriorityHighest);
}

}  // namespace
}  // namespace calmhand::host::testing

namespace calmhand::host::testing {
namespace {

// A post that falls between the injector's looks at the mailbox and its
// wait must never be lost: the two schedules where a lost wake-up would
// leave a target waiting while the injector sleeps, made on purpose rather
// than hoped for under load.
class MailboxSchedule : public ::testing::TestWithParam<MailboxWaitPoint> {};

TEST_P(MailboxSchedule, PostBetweenTheLookAndTheWaitWakesTheInjector) {
  InjectorMailbox mailbox;
  const InjectorTarget target{123, 456, 7};
  std::thread poster;
  bool placed = false;
  mailbox.set_wait_hook([&](MailboxWaitPoint at) {
    if (placed || at != GetParam()) return;
    placed = true;
    if (at == MailboxWaitPoint::looked_without_lock) {
      (void)mailbox.post(target);  // nobody waits yet: the notification finds no one
      return;
    }
    // The mutex is held here: the post comes from another thread, and the
    // injector goes on to wait only once the post's exchange is done.
    poster = std::thread([&] { (void)mailbox.post(target); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (mailbox.peek_word() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  });
  std::promise<InjectorTarget> taken;
  std::thread injector([&] { taken.set_value(mailbox.wait_take()); });
  auto result = taken.get_future();
  const bool woke = result.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (!woke) {
    // Frees the sleeping injector: an empty slot makes the post notify.
    (void)mailbox.try_take();
    (void)mailbox.post(InjectorTarget{1, 1, 1});
  }
  injector.join();
  if (poster.joinable()) poster.join();
  ASSERT_TRUE(woke);
  EXPECT_TRUE(placed);
  EXPECT_EQ(result.get(), target);
}

INSTANTIATE_TEST_SUITE_P(Points, MailboxSchedule,
                         ::testing::Values(MailboxWaitPoint::looked_without_lock,
                                           MailboxWaitPoint::looked_under_lock));

}  // namespace
}  // namespace calmhand::host::testing
