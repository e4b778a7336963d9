#include <gtest/gtest.h>

#include "calmhand/platform-windows/watchdog.hpp"

namespace calmhand::host {
namespace {

TEST(HookBackoff, LadderOf30_60_120ThenEvery300Seconds) {
  const std::uint64_t expected[] = {30'000, 60'000, 120'000, 300'000, 300'000, 300'000};
  for (std::uint32_t attempts = 0; attempts < 6; ++attempts) {
    EXPECT_EQ(hook_backoff_delay_ms(attempts), expected[attempts]) << attempts;
  }
  EXPECT_EQ(hook_backoff_delay_ms(UINT32_MAX), 300'000u);
}

// A hook that died while the user kept moving: the system saw input the hook
// never reported.
TEST(Watchdog, ProbesWhenInputWentPastTheHookThenRehooksUnanswered) {
  WatchdogState w = WatchdogState::starting_at(1'000);
  const std::uint64_t hook_last = 1'000;
  EXPECT_EQ(watchdog_decide(w, 30'999, true, hook_last, 30'500), WatchdogAction::none);
  EXPECT_EQ(watchdog_decide(w, 31'000, true, hook_last, 30'900), WatchdogAction::probe);
  EXPECT_TRUE(w.probe_pending);
  EXPECT_EQ(w.probe_deadline_ms, 32'000u);
  EXPECT_EQ(watchdog_decide(w, 31'999, true, hook_last, 31'990), WatchdogAction::none);
  EXPECT_EQ(watchdog_decide(w, 32'000, true, hook_last, 31'990), WatchdogAction::rehook);
  EXPECT_FALSE(w.probe_pending);
  EXPECT_EQ(w.silence_base_ms, 32'000u);
}

TEST(Watchdog, AnsweredProbeIsCancelledByTheEcho) {
  WatchdogState w = WatchdogState::starting_at(0);
  ASSERT_EQ(watchdog_decide(w, 40'000, true, 0, 39'000), WatchdogAction::probe);
  note_hook_activity(w, 40'100, 0);  // the probe's echoes reached the hook
  EXPECT_FALSE(w.probe_pending);
  EXPECT_EQ(w.silence_base_ms, 40'100u);
  EXPECT_EQ(watchdog_decide(w, 41'000, true, 40'100, 40'100), WatchdogAction::none);
}

// The user is away: the last input the system saw is the last one the hook
// saw, so nothing is injected and the machine may sleep and lock.
TEST(Watchdog, PlainIdlenessIsNeverProbed) {
  struct Case {
    const char* what;
    std::uint64_t hook_last;
    std::optional<std::uint64_t> system_last;
  };
  const Case cases[] = {
      {"same event", 5'000, 5'000},
      {"system a little later", 5'000, 5'900},
      {"exactly the margin", 5'000, 6'000},
      {"system older", 5'000, 4'000},
      {"unknown", 5'000, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WatchdogState w = WatchdogState::starting_at(c.hook_last);
    for (std::uint64_t now = 35'000; now <= 600'000; now += 250) {
      ASSERT_EQ(watchdog_decide(w, now, true, c.hook_last, c.system_last), WatchdogAction::none) << now;
    }
  }
}

TEST(Watchdog, UnwatchedKeepsTheSilenceBaseWithTheClock) {
  WatchdogState w = WatchdogState::starting_at(0);
  for (std::uint64_t now = 250; now <= 300'000; now += 250) {
    ASSERT_EQ(watchdog_decide(w, now, false, 0, now), WatchdogAction::none);
  }
  // Watching again needs another 30 s of silence.
  EXPECT_EQ(watchdog_decide(w, 329'999, true, 0, 329'000), WatchdogAction::none);
  EXPECT_EQ(watchdog_decide(w, 330'000, true, 0, 329'000), WatchdogAction::probe);
  // Losing the conditions cancels the pending probe.
  EXPECT_EQ(watchdog_decide(w, 330'250, false, 0, 330'000), WatchdogAction::none);
  EXPECT_FALSE(w.probe_pending);
}

TEST(Watchdog, ActivityOnlyMovesForward) {
  WatchdogState w = WatchdogState::starting_at(10'000);
  note_hook_activity(w, 9'000, 8'000);
  EXPECT_EQ(w.silence_base_ms, 10'000u);
  EXPECT_EQ(w.last_real_move_ms, 10'000u);
  note_hook_activity(w, 12'000, 11'000);
  EXPECT_EQ(w.silence_base_ms, 12'000u);
  EXPECT_EQ(w.last_real_move_ms, 11'000u);
}

TEST(Watchdog, WidensTheSystemTickAcrossItsWrap) {
  EXPECT_EQ(widen_tick32(4'000, 5'000), 4'000u);
  const std::uint64_t now = (1ULL << 32) + 100;  // just after a wrap
  EXPECT_EQ(widen_tick32(0xFFFFFF9Cu, now), now - 200);
  EXPECT_EQ(widen_tick32(100, now), now);
}

}  // namespace
}  // namespace calmhand::host
