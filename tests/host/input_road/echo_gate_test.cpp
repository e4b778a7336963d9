// The echo gate on a borrowed loop state: matching against the pending
// queue, landing checks, the arming self-test, the trip, the liveness-probe
// correction and the queue's overflow.

#include <gtest/gtest.h>

#include "road_fixture.hpp"

namespace calmhand::host::testing {
namespace {

// Drives the echo gate by queuing expected landings with `pend` and reporting arrivals with
// `echo`, then checks the verdict and the loop state left behind. Sequence numbers tie the two
// together, so a test queues an entry before echoing it unless it wants an unknown one. The state
// lives in the fixture and carries over between `with_state` calls, which lets a test mix direct
// edits with real moves. Matches lead from confirming to armed, while repeated mismatches disarm
// and a full queue restarts the self-test.
class EchoGate : public RoadFixture {
 protected:
  EchoVerdict echo(HookLoopState& s, std::uint16_t seq, Point p, std::uint64_t now = 0) {
    return handle_own_event(s, injector.echo_table(), seq, p.x, p.y, now);
  }
  static void pend(HookLoopState& s, std::uint32_t seq, Point landing) {
    push_pending_echo(s, PendingEcho{landing.x, landing.y, seq});
  }
};

// Echo 7 overtakes 5 and 6, so both are dropped with it and only 8 stays. It landed at (102,101)
// against an expected (102,100), hence the offset (0,1), and the raw position is taken again from
// the reported pixel.
TEST_F(EchoGate, OutOfOrderEchoDropsOlderEntriesAndReseedsTheRawPosition) {
  with_state([&](HookLoopState& s) {
    pend(s, 5, {100, 100});
    pend(s, 6, {101, 100});
    pend(s, 7, {102, 100});
    pend(s, 8, {103, 100});
    s.virtual_raw = {1.0, 1.0};
    EXPECT_EQ(echo(s, 7, {102, 101}), EchoVerdict::match);
    ASSERT_EQ(s.pending_echoes.size(), 1u);
    EXPECT_EQ(s.pending_echoes[0].seq, 8u);
    EXPECT_EQ(s.last_echo_offset, (PixelOffset{0, 1}));
    EXPECT_EQ(s.virtual_raw, normalise(s.geometry, {102, 101}));
    EXPECT_EQ(s.last_point, s.virtual_raw);
    EXPECT_EQ(s.cursor_px, (Point{102, 101}));
  });
}

// The echo answers the oldest entry, so nothing was skipped and `virtual_raw` keeps its value,
// even one far from the landing.
TEST_F(EchoGate, InOrderEchoKeepsTheRawPosition) {
  with_state([&](HookLoopState& s) {
    pend(s, 1, {10, 10});
    s.virtual_raw = {1.0, 1.0};
    EXPECT_EQ(echo(s, 1, {10, 10}), EchoVerdict::match);
    EXPECT_EQ(s.virtual_raw, (NormPoint{1.0, 1.0}));
  });
}

TEST_F(EchoGate, UnknownSequenceOnlyCountsAndMovesTheCursor) {
  // The send is recorded but no pending entry is queued: latency can still be measured (1300 -
  // 1000), while there is no landing to judge.
  injector.echo_table().record_send(9, 1000);
  with_state([&](HookLoopState& s) {
    // A nonzero start shows that an unknown echo neither extends nor clears a run of mismatches.
    s.consecutive_mismatches = 3;
    EXPECT_EQ(echo(s, 9, {50, 60}, 1300), EchoVerdict::unknown);
    EXPECT_EQ(s.echoes_seen, 1u);
    EXPECT_EQ(s.echo_latency_hist.counts[2], 1u);  // 300 us
    EXPECT_EQ(s.consecutive_mismatches, 3u);
    EXPECT_EQ(s.echo_mismatches, 0u);
    EXPECT_EQ(s.matched_echoes, 0u);
    EXPECT_EQ(s.cursor_px, (Point{50, 60}));
    EXPECT_EQ(s.last_point, normalise(s.geometry, {50, 60}));
  });
}

// The tolerance applies per axis: (198,202) is two off on both and still matches, while three off
// on one axis is enough to fail.
TEST_F(EchoGate, TwoPixelsOffIsAMatchThreeAMismatch) {
  struct Case {
    Point reported;
    EchoVerdict verdict;
  };
  const Case cases[] = {{{202, 200}, EchoVerdict::match},    {{200, 198}, EchoVerdict::match},
                        {{198, 202}, EchoVerdict::match},    {{203, 200}, EchoVerdict::mismatch},
                        {{200, 197}, EchoVerdict::mismatch}, {{197, 203}, EchoVerdict::mismatch}};
  for (const Case& c : cases) {
    with_state([&](HookLoopState& s) {
      // State persists between cases, so the offset is cleared to show that a mismatch does not
      // write it.
      s.last_echo_offset = {};
      pend(s, 1, {200, 200});
      EXPECT_EQ(echo(s, 1, c.reported), c.verdict) << c.reported.x << "," << c.reported.y;
      if (c.verdict == EchoVerdict::match) {
        EXPECT_EQ(s.last_echo_offset, (PixelOffset{c.reported.x - 200, c.reported.y - 200}));
      } else {
        EXPECT_EQ(s.last_echo_offset, (PixelOffset{}));
      }
    });
  }
}

// Two matches, a miss ten pixels off and one more match leave a count of 1, not 3, so the echo is
// not confirmed.
TEST_F(EchoGate, MismatchWhileConfirmingStartsTheCountAgain) {
  with_state([&](HookLoopState& s) {
    std::uint32_t seq = 0;
    const auto one = [&](bool lands) { pend(s, seq, {10, 10}); echo(s, static_cast<std::uint16_t>(seq++), lands ? Point{10, 10} : Point{20, 10}); };
    one(true);
    one(true);
    one(false);
    one(true);
    EXPECT_EQ(s.matched_echoes, 1u);
    EXPECT_FALSE(s.echo_confirmed);
    EXPECT_EQ(s.mode, HostMode::confirming);
  });
}

TEST_F(EchoGate, ArmingNeedsThreeMatchesAndARealMove) {
  // Matches first, real move later: confirmed, and the next real move arms.
  with_state([&](HookLoopState& s) {
    for (std::uint16_t q = 0; q < 3; ++q) {
      pend(s, q, {10, 10});
      echo(s, q, {10, 10});
    }
    EXPECT_TRUE(s.echo_confirmed);
    EXPECT_EQ(s.mode, HostMode::confirming);
  });
  // The real move is what completes arming here; the three matches alone left the mode at
  // confirming.
  move_to({961, 540});
  with_state([](HookLoopState& s) { EXPECT_EQ(s.mode, HostMode::armed); });
}

TEST_F(EchoGate, ThirdMatchArmsWhenARealMoveWasSeen) {
  with_state([&](HookLoopState& s) {
    s.real_move_seen = true;
    // Set to a nonzero value so that the check below proves arming clears it.
    s.probe_attempts = 3;
    for (std::uint16_t q = 0; q < 2; ++q) {
      pend(s, q, {10, 10});
      echo(s, q, {10, 10});
    }
    EXPECT_EQ(s.mode, HostMode::confirming);
    pend(s, 2, {10, 10});
    echo(s, 2, {10, 10});
    EXPECT_EQ(s.mode, HostMode::armed);
    EXPECT_EQ(s.probe_attempts, 0u);
  });
}

// Four matches and a real move would be enough to arm, so only `may_arm` holds the mode at
// confirming.
TEST_F(EchoGate, NoArmingWithoutPermission) {
  with_state([&](HookLoopState& s) {
    s.real_move_seen = true;
    s.may_arm = false;
    for (std::uint16_t q = 0; q < 4; ++q) {
      pend(s, q, {10, 10});
      echo(s, q, {10, 10});
    }
    EXPECT_EQ(s.mode, HostMode::confirming);
  });
}

// Each echo lands 20 pixels off. Seven in a row leave the mode armed; the eighth disarms it and
// also withdraws `may_arm`, so later matches cannot arm it again.
TEST_F(EchoGate, EighthConsecutiveMismatchTripsAndDisarms) {
  arm();
  with_state([&](HookLoopState& s) {
    for (std::uint16_t q = 0; q < 7; ++q) {
      pend(s, q, {10, 10});
      EXPECT_EQ(echo(s, q, {30, 10}), EchoVerdict::mismatch);
    }
    EXPECT_EQ(s.mode, HostMode::armed);  // tolerated while armed
    pend(s, 7, {10, 10});
    EXPECT_EQ(echo(s, 7, {30, 10}), EchoVerdict::tripped);
    EXPECT_EQ(s.mode, HostMode::disarmed_echo_gate);
    EXPECT_FALSE(s.may_arm);
    EXPECT_EQ(s.echo_mismatches, 8u);
    // Once tripped, every echo, probe echoes included, writes mode 0 again.
    s.mode = HostMode::confirming;
    EXPECT_EQ(echo(s, kProbeSequence, {10, 10}), EchoVerdict::tripped);
    EXPECT_EQ(s.mode, HostMode::disarmed_echo_gate);
  });
}

// Three rounds of seven misses bring the total to 21, yet the match after each round clears the
// consecutive count before it reaches eight. The total is never reset by a match.
TEST_F(EchoGate, AMatchBetweenMismatchesRestartsTheTripCount) {
  arm();
  with_state([&](HookLoopState& s) {
    std::uint16_t q = 0;
    for (int round = 0; round < 3; ++round) {
      for (int i = 0; i < 7; ++i, ++q) {
        pend(s, q, {10, 10});
        echo(s, q, {30, 10});
      }
      pend(s, q, {10, 10});
      EXPECT_EQ(echo(s, q++, {10, 10}), EchoVerdict::match);
    }
    EXPECT_EQ(s.mode, HostMode::armed);
    EXPECT_EQ(s.echo_mismatches, 21u);
  });
}

// The second echo's distance from (100,100) is added to the old correction and each axis is
// limited to 8 either way: (-6,6) plus (-5,4) gives (-11,10), stored as (-8,8).
TEST_F(EchoGate, ProbeCorrectionCountsDownThenAddsAndClamps) {
  struct Case {
    PixelOffset before;
    Point second_echo;
    PixelOffset after;
  };
  // Expectation at (100, 100).
  const Case cases[] = {{{0, 0}, {103, 98}, {3, -2}},
                        {{7, 0}, {103, 100}, {8, 0}},
                        {{-6, 6}, {95, 104}, {-8, 8}},
                        {{1, 1}, {100, 100}, {1, 1}}};
  for (const Case& c : cases) {
    with_state([&](HookLoopState& s) {
      s.probe_correction = c.before;
      s.probe_expectation = ProbeExpectation{100, 100, 2};
      echo(s, kProbeSequence, {101, 100});
      EXPECT_EQ(s.probe_correction, c.before);  // the first only counts down
      ASSERT_TRUE(s.probe_expectation.has_value());
      EXPECT_EQ(s.probe_expectation->remaining, 1u);
      echo(s, kProbeSequence, c.second_echo);
      EXPECT_EQ(s.probe_correction, c.after);
      EXPECT_FALSE(s.probe_expectation.has_value());
      // Without an expectation a probe echo changes nothing.
      echo(s, kProbeSequence, {0, 0});
      EXPECT_EQ(s.probe_correction, c.after);
    });
  }
}

TEST_F(EchoGate, ThirtyThirdPendingEntryEmptiesTheQueueAndRestartsALiveSelfTest) {
  arm();
  with_state([&](HookLoopState& s) {
    // The counters start nonzero to tell apart what the restart clears, raises or leaves alone.
    s.consecutive_mismatches = 4;
    s.moves_since_probe = 9;
    s.probe_attempts = 2;
    s.last_echo_offset = {1, 1};
    for (std::uint32_t q = 0; q < 32; ++q) pend(s, q, {1, 1});
    EXPECT_EQ(s.pending_echoes.size(), 32u);
    EXPECT_EQ(s.echo_starvations, 0u);
    // The queue holds 32 entries; the one that overflows it is discarded along with the rest.
    pend(s, 32, {1, 1});
    EXPECT_TRUE(s.pending_echoes.empty());
    EXPECT_EQ(s.echo_starvations, 1u);
    EXPECT_EQ(s.consecutive_mismatches, 0u);
    EXPECT_EQ(s.mode, HostMode::confirming);
    EXPECT_TRUE(s.may_arm);
    EXPECT_EQ(s.suspensions, 1u);
    EXPECT_EQ(s.probe_attempts, 3u);
    EXPECT_EQ(s.moves_since_probe, 9u);  // a failure restart keeps the cadence count
    EXPECT_EQ(s.last_echo_offset, (PixelOffset{}));
  });
}

// The starvation is still counted, but a disarmed mode must survive the overflow: no self-test
// starts and no suspension is recorded.
TEST_F(EchoGate, OverflowWhileDisarmedOnlyEmptiesTheQueue) {
  with_state([&](HookLoopState& s) {
    disarm(s, HostMode::disarmed_filter_fault);
    for (std::uint32_t q = 0; q < 33; ++q) pend(s, q, {1, 1});
    EXPECT_TRUE(s.pending_echoes.empty());
    EXPECT_EQ(s.echo_starvations, 1u);
    EXPECT_EQ(s.mode, HostMode::disarmed_filter_fault);
    EXPECT_EQ(s.suspensions, 0u);
  });
}

}  // namespace
}  // namespace calmhand::host::testing
