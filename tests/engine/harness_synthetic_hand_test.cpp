// The synthetic hand must be reproducible everywhere and feed the engine the
// way the host does; these pin its generator, timing and paths.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "calmhand/synthetic-hand/hand.hpp"
#include "calmhand/synthetic-hand/host_interval.hpp"
#include "calmhand/synthetic-hand/random.hpp"
#include "calmhand/synthetic-hand/scenario.hpp"
#include "calmhand/synthetic-hand/voluntary_path.hpp"

namespace sh = calmhand::synthetic_hand;

TEST(HarnessRandom, MatchesReferenceSequences) {
  // splitmix64 from state 0 and xoshiro256** from {1, 2, 3, 4}: the
  // published reference outputs.
  std::uint64_t state = 0;
  // The call takes `state` by reference and moves it on, so these three lines must stay in this
  // order: each expected value is the output after the one before.
  EXPECT_EQ(sh::splitmix64(state), 0xE220A8397B1DCDAFull);
  EXPECT_EQ(sh::splitmix64(state), 0x6E789E6AA1B965F4ull);
  EXPECT_EQ(sh::splitmix64(state), 0x06C45D188009454Full);
  // from_state puts the four words in directly, with no seeding step, so the outputs can be worked
  // out by hand. The first is rotl(2 * 5, 7) * 9 = 1280 * 9 = 11520. The update then turns the
  // second word into 2 ^ (3 ^ 1) = 0, which is why the next output is 0.
  sh::Rng x = sh::Rng::from_state({1, 2, 3, 4});
  EXPECT_EQ(x.next_u64(), 11520u);
  EXPECT_EQ(x.next_u64(), 0u);
  EXPECT_EQ(x.next_u64(), 1509978240u);
  EXPECT_EQ(x.next_u64(), 1215971899390074240u);
  // The seeded stream the scenarios start from stays fixed.
  sh::Rng seeded(2026);
  EXPECT_EQ(seeded.next_u64(), 0x92E011592E98AE15ull);
  EXPECT_EQ(seeded.next_u64(), 0x489F37946D6D18D8ull);
}

// The seed is fixed, so the outcome repeats from run to run. The tolerances leave room for
// sampling error: over 200000 draws the mean of a unit normal has a standard error of about
// 0.0022, against the 0.01 allowed.
TEST(HarnessRandom, DrawsHaveTheirDistributions) {
  sh::Rng r(99);
  double sum = 0.0, sum2 = 0.0, usum = 0.0;
  double umin = 1.0, umax = 0.0;
  constexpr int kDraws = 200000;
  for (int i = 0; i < kDraws; ++i) {
    const double n = r.normal();
    sum += n;
    sum2 += n * n;
    const double u = r.uniform();
    usum += u;
    umin = std::min(umin, u);
    umax = std::max(umax, u);
    // Both bounds are inclusive, so -2 and 2 are themselves legal draws.
    const auto k = r.uniform_int(-2, 2);
    ASSERT_GE(k, -2);
    ASSERT_LE(k, 2);
  }
  EXPECT_NEAR(sum / kDraws, 0.0, 0.01);
  EXPECT_NEAR(sum2 / kDraws, 1.0, 0.01);
  EXPECT_NEAR(usum / kDraws, 0.5, 0.005);
  // The uniform range is half-open: 0 may come up, 1 may not.
  EXPECT_GE(umin, 0.0);
  EXPECT_LT(umax, 1.0);
  // Forks are independent of each other and of the parent's use.
  sh::Rng a(5), b(5);
  // Moves a one draw ahead of b. Their forks must still agree, so a fork may depend on the seed
  // and the fork number but not on how much the parent has drawn.
  a.next_u64();
  EXPECT_EQ(a.fork(1).next_u64(), b.fork(1).next_u64());
  EXPECT_NE(b.fork(1).next_u64(), b.fork(2).next_u64());
}

TEST(HarnessHostInterval, FollowsTheHostsClampTable) {
  struct Case {
    std::int64_t gap_us;
    double dt;
  };
  // Gaps up to 100 µs, negative ones included, become 0.0001 s. The upper end is not a clamp:
  // 100000 µs is kept as 0.1 s, but one microsecond more falls back to 0.008 s.
  const Case cases[] = {{-5, 0.0001}, {0, 0.0001},      {99, 0.0001},    {100, 0.0001},
                        {8000, 0.008}, {100000, 0.1}, {100001, 0.008}, {5000000, 0.008}};
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(sh::host_interval_from_micros(c.gap_us), c.dt) << c.gap_us;
  }
  // The rule remembers the previous time, so the calls build on each other: 1000 µs gives 0.001,
  // then 50 µs is raised to 0.0001. After reset the 10 µs gap would also give 0.0001 if the old
  // time were still held; 0.008 shows it was forgotten.
  sh::HostIntervalRule rule;
  EXPECT_DOUBLE_EQ(rule.next(1'000'000), 0.008);  // first move, no interval yet
  EXPECT_DOUBLE_EQ(rule.next(1'001'000), 0.001);
  EXPECT_DOUBLE_EQ(rule.next(1'001'050), 0.0001);
  rule.reset();
  EXPECT_DOUBLE_EQ(rule.next(1'001'060), 0.008);
}

TEST(HarnessEventTimes, RateJitterAndBursts) {
  struct Case {
    double rate_hz;
    double share;
  };
  for (const Case c : {Case{125.0, 0.0}, Case{1000.0, 0.0}, Case{125.0, 0.02}, Case{500.0, 0.1}}) {
    sh::EventTiming timing;
    timing.rate_hz = c.rate_hz;
    timing.short_interval_share = c.share;
    const auto times = sh::make_event_times(timing, 60.0, 17);
    // Guards the divisions by size() - 1 and the front() and back() calls below, and makes the
    // measured averages mean something.
    ASSERT_GT(times.size(), 100u);
    std::size_t short_gaps = 0;
    for (std::size_t i = 1; i < times.size(); ++i) {
      // Without rough timing, two deliveries may not share a microsecond, even inside a burst; the
      // rough timing test further down allows it.
      ASSERT_GT(times[i].delivered_us, times[i - 1].delivered_us);
      ASSERT_GT(times[i].sensed_us, times[i - 1].sensed_us);
      ASSERT_GE(times[i].delivered_us, times[i].sensed_us);
      if (times[i].delivered_us - times[i - 1].delivered_us < 100) ++short_gaps;
    }
    // Sensing times are used because bursts shift deliveries. The sum of gaps collapses to last
    // minus first, so at 125 Hz the mean must be 8000 µs within 80.
    const double mean_us = static_cast<double>(times.back().sensed_us - times.front().sensed_us) /
                           static_cast<double>(times.size() - 1);
    EXPECT_NEAR(mean_us, 1e6 / c.rate_hz, 0.01 * 1e6 / c.rate_hz) << c.rate_hz;
    const double share = static_cast<double>(short_gaps) / static_cast<double>(times.size() - 1);
    // The tolerance is relative for large shares with a floor for small ones: a share of 0.1
    // allows 0.015, while 0.02 would allow 0.003 and so gets 0.004.
    EXPECT_NEAR(share, c.share, std::max(0.004, 0.15 * c.share)) << c.rate_hz << " " << c.share;
  }
}

TEST(HarnessVoluntaryPath, SegmentsJoinAndReachesFollowMinimumJerk) {
  sh::VoluntaryPath path({100.0, 100.0});
  // Segments follow one another in time: hold to 0.5 s, reach to 1.5 s, dwell to 2.0 s, one 2 s
  // turn to 4.0 s, line to 5.0 s. The times asked for below rest on this sum.
  path.hold(0.5).reach_to({500.0, 400.0}, 1.0, 0.5).circle(50.0, 2.0, 1.0, 0.3, false).line_to({600.0, 600.0}, 1.0);
  EXPECT_EQ(path.position(0.25), (sh::Vec2{100.0, 100.0}));
  const sh::Vec2 mid = path.position(1.0);  // half way through the reach
  EXPECT_NEAR(mid.x, 300.0, 1e-9);
  EXPECT_NEAR(mid.y, 250.0, 1e-9);
  EXPECT_NEAR(path.position(1.5).x, 500.0, 1e-9);
  EXPECT_NEAR(path.position(1.5 + 0.5 + 2.0).x, 500.0, 1e-6);  // one whole turn
  // The circle starts where the hand already is, so its centre lies 50 * cos(0.3) to the left of x
  // = 500. Half a turn later the hand is on the far side, twice that distance away.
  EXPECT_NEAR(path.position(1.5 + 0.5 + 1.0).x, 500.0 - 100.0 * std::cos(0.3), 1e-6);
  // Past the end of the path the hand stays at the last point.
  EXPECT_EQ(path.position(100.0), (sh::Vec2{600.0, 600.0}));
  // Of these segments, reach_to alone is recorded as a reach; the circle and the line are not.
  ASSERT_EQ(path.reaches().size(), 1u);
  EXPECT_DOUBLE_EQ(path.reaches()[0].arrive_s, 1.5);
  EXPECT_FALSE(path.reaches()[0].dragging);
  // Minimum jerk starts and ends at rest.
  EXPECT_NEAR(sh::min_jerk(0.001), 0.0, 1e-7);
  // Near an end the curve differs from it by about 10 * s^3, so 0.001 away leaves roughly 1e-8. A
  // straight ramp would leave 0.001 and fail.
  EXPECT_NEAR(sh::min_jerk(0.999), 1.0, 1e-7);
  EXPECT_DOUBLE_EQ(sh::min_jerk(0.5), 0.5);
}

TEST(HarnessVoluntaryPath, ButtonsAndDrags) {
  sh::VoluntaryPath path({0.0, 0.0});
  // Press times count from the start of the path, not from the segment added last, so a press can
  // be entered before the hold that covers it.
  path.press(1.0, 1.1);
  path.hold(2.0);
  // This press spans the whole reach, which runs from 2.0 to 3.0 s, and that overlap makes the
  // reach a drag.
  path.press(2.0, 4.0);
  path.reach_to({200.0, 0.0}, 1.0, 0.5);
  EXPECT_EQ(path.buttons(0.99), 0);
  EXPECT_EQ(path.buttons(1.0), sh::kLeftButton);
  // A press covers its start but not its end: the button is already up at the release time itself.
  EXPECT_EQ(path.buttons(1.1), 0);
  EXPECT_EQ(path.buttons(3.0), sh::kLeftButton);
  ASSERT_EQ(path.reaches().size(), 1u);
  EXPECT_TRUE(path.reaches()[0].dragging);
}

TEST(HarnessScenarios, StayOnTheDesktopAndRepeatExactly) {
  for (sh::ScenarioKind kind : sh::kAllScenarios) {
    const sh::Scenario s = sh::make_scenario(kind, 42, 20.0, 3.0);
    // The duration asked for is a minimum; a scenario may run longer.
    EXPECT_GE(s.path.duration(), 20.0) << sh::scenario_name(kind);
    EXPECT_EQ(sh::scenario_from_name(sh::scenario_name(kind)), kind);
    EXPECT_GE(s.tremor.frequency_hz, sh::kTremorMinHz);
    EXPECT_LE(s.tremor.frequency_hz, sh::kTremorMaxHz);
    for (double t = 0.0; t < s.path.duration(); t += 0.01) {
      const sh::Vec2 p = s.path.position(t);
      // The upper bounds are exclusive because a coordinate equal to the width or height is
      // already off the desktop. This checks the intended path alone, without tremor.
      ASSERT_TRUE(p.x >= 0.0 && p.x < sh::kDesktopWidth && p.y >= 0.0 && p.y < sh::kDesktopHeight)
          << sh::scenario_name(kind) << " at " << t;
    }
    sh::HandConfig config;
    const auto a = sh::generate_hand(s, config);
    // The scenario is built again from the same seed instead of reusing s, so a difference in
    // building it would show up as well as one in sampling it.
    const auto b = sh::generate_hand(sh::make_scenario(kind, 42, 20.0, 3.0), config);
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
      ASSERT_TRUE(a[i].x == b[i].x && a[i].y == b[i].y && a[i].time_us == b[i].time_us &&
                  a[i].buttons == b[i].buttons);
    }
  }
  EXPECT_FALSE(sh::scenario_from_name("Hover").has_value());
  // Target clicks come after the reach has arrived, on the target.
  const sh::Scenario t = sh::make_scenario(sh::ScenarioKind::targets, 42, 20.0, 3.0);
  // Equal counts allow the loop to pair reach i with press i.
  ASSERT_EQ(t.path.presses().size(), t.path.reaches().size());
  for (std::size_t i = 0; i < t.path.reaches().size(); ++i) {
    const sh::Reach& r = t.path.reaches()[i];
    const sh::Press& p = t.path.presses()[i];
    EXPECT_FALSE(r.dragging);
    EXPECT_GE(p.press_s, r.arrive_s + 0.25 - 1e-9);
    EXPECT_LT(p.release_s, r.dwell_end_s);
    // Exact equality holds because the hand is dwelling: the path must return the target itself,
    // not a value close to it.
    EXPECT_EQ(t.path.position(p.press_s), r.to);
  }
}

TEST(HarnessHand, EveryRateSeesTheSameTremor) {
  const sh::Scenario s = sh::make_scenario(sh::ScenarioKind::hover, 3, 5.0, 4.0);
  // The tremor is rebuilt from the scenario, apart from generate_hand, so the expected positions
  // do not come from the samples under test.
  const sh::Tremor tremor = sh::scenario_tremor(s);
  for (double rate : {125.0, 1000.0}) {
    sh::HandConfig config;
    config.timing.rate_hz = rate;
    // Sensor noise would shift some samples by a pixel and break the exact comparison below.
    config.sensor_noise_px = 0.0;
    const auto samples = sh::generate_hand(s, config);
    double peak = 0.0;
    for (const sh::HandSample& h : samples) {
      // Position belongs to the moment of sensing; using the delivery time would compare against a
      // later point of the tremor.
      const double t = static_cast<double>(h.sensed_us) * 1e-6;
      const sh::Vec2 expected = s.path.position(t) + tremor.offset(t);
      // Integer pixels of the same tremor, nothing else.
      ASSERT_EQ(h.x, static_cast<std::int32_t>(std::floor(expected.x + 0.5)));
      // floor(v + 0.5) sends halves upwards on both sides of zero: -2.5 gives -2, where std::round
      // would give -3.
      ASSERT_EQ(h.y, static_cast<std::int32_t>(std::floor(expected.y + 0.5)));
      peak = std::max(peak, sh::norm(tremor.offset(t)));
      const double f = tremor.frequency(t);
      ASSERT_TRUE(f >= sh::kTremorMinHz && f <= sh::kTremorMaxHz);
    }
    EXPECT_GT(peak, 2.0);
    EXPECT_LT(peak, 4.0 * 2.5);
  }
}

TEST(HarnessHand, MotionOnlyDropsRepeatedSamples) {
  const sh::Scenario s = sh::make_scenario(sh::ScenarioKind::clicks, 8, 5.0, 0.0);
  sh::HandConfig config;
  config.sensor_noise_px = 0.0;
  config.motion_only = true;
  const auto samples = sh::generate_hand(s, config);
  // The hand rests: only the first sample and the button changes remain.
  ASSERT_FALSE(samples.empty());
  for (std::size_t i = 1; i < samples.size(); ++i) {
    EXPECT_NE(samples[i].buttons, samples[i - 1].buttons);
  }
  // One opening sample plus a press and a release per click: three clicks would leave 7 samples.
  EXPECT_EQ(samples.size(), 1 + 2 * s.path.presses().size());
}

// Rough timing against the figures it stands for: median near 1 / rate,
// 5th percentile 3 ms or more, a long tail (3 to 9 % over 42 ms), moves in
// the same microsecond, runs alternating 3 and 11 ms, bursts; never a
// delivery before its sensing, never out of order.
TEST(HarnessEventTimes, RoughTimingHasTheShapeOfRealDelivery) {
  for (const double rate : {50.0, 125.0}) {
    sh::EventTiming timing;
    timing.rate_hz = rate;
    timing.rough = true;
    const auto times = sh::make_event_times(timing, 120.0, 23);
    ASSERT_GT(times.size(), 1000u);
    std::vector<std::int64_t> gaps;
    std::size_t same_us = 0, alternations = 0;
    for (std::size_t i = 1; i < times.size(); ++i) {
      // Equal delivery times are legal here, since moves may arrive in the same microsecond;
      // sensing times must still increase.
      ASSERT_GE(times[i].delivered_us, times[i - 1].delivered_us);
      ASSERT_GT(times[i].sensed_us, times[i - 1].sensed_us);
      ASSERT_GE(times[i].delivered_us, times[i].sensed_us);
      const std::int64_t gap = times[i].delivered_us - times[i - 1].delivered_us;
      gaps.push_back(gap);
      if (gap == 0) ++same_us;
      // The i >= 2 test comes first because i - 2 is unsigned and would wrap at i = 1.
      if (i >= 2 && gap == 11000 && times[i - 1].delivered_us - times[i - 2].delivered_us == 3000) ++alternations;
    }
    std::vector<std::int64_t> sorted = gaps;
    std::sort(sorted.begin(), sorted.end());
    // Takes the element at the rounded-down position q * (n - 1), without interpolation, so the
    // result is a gap that really occurred.
    const auto at = [&](double q) { return static_cast<double>(sorted[static_cast<std::size_t>(q * static_cast<double>(sorted.size() - 1))]); };
    EXPECT_NEAR(at(0.5), 1e6 / rate, 0.15 * 1e6 / rate) << rate;
    // Together with the same-microsecond check below, this bounds short gaps from both sides: zero
    // gaps must exceed about 1 %, yet gaps under 2.9 ms must stay near 5 % or less.
    EXPECT_GE(at(0.05), 2900.0) << rate;
    EXPECT_GE(at(0.95), 24000.0) << rate;
    const double over_42 = static_cast<double>(std::count_if(gaps.begin(), gaps.end(), [](auto g) { return g > 42000; })) /
                           static_cast<double>(gaps.size());
    EXPECT_GE(over_42, 0.03) << rate;
    EXPECT_LE(over_42, 0.09) << rate;
    EXPECT_GT(same_us, gaps.size() / 100) << rate;
    EXPECT_GT(alternations, gaps.size() / 100) << rate;
    EXPECT_EQ(times.size(), sh::make_event_times(timing, 120.0, 23).size());
  }
}

// trials: every press comes after the hand has come to rest on its target
// (a creep onto it, then a pause), and a few reaches stop half-way.
TEST(HarnessScenarios, TrialsPauseCreepAndClickOnTheTarget) {
  const sh::Scenario s = sh::make_scenario(sh::ScenarioKind::trials, 42, 30.0, 3.0);
  ASSERT_GE(s.path.presses().size(), 10u);
  for (const sh::Press& p : s.path.presses()) {
    // The press position serves as the target because there are more reaches than presses, so the
    // two lists cannot be paired by index.
    const sh::Vec2 at = s.path.position(p.press_s);
    EXPECT_LT(sh::norm(s.path.position(p.press_s - 0.15) - at), 1e-9);  // still for the pause
    EXPECT_GT(sh::norm(s.path.position(p.press_s - 0.9) - at), 3.0);    // it crept or reached before
    EXPECT_LT(sh::norm(s.path.position(p.release_s) - at), 1e-9);
  }
  EXPECT_GT(s.path.reaches().size(), s.path.presses().size());  // some reaches stopped on the way
}

// fast: reaches of 100 to 1000 px that take 0.15 to 0.6 s, each followed by
// a click on the target after the hand has stopped.
TEST(HarnessScenarios, FastReachesAreFastAndEndInAClick) {
  const sh::Scenario s = sh::make_scenario(sh::ScenarioKind::fast, 7, 30.0, 0.0);
  ASSERT_GE(s.path.reaches().size(), 20u);
  ASSERT_EQ(s.path.presses().size(), s.path.reaches().size());
  double fastest_peak = 0.0;
  for (std::size_t i = 0; i < s.path.reaches().size(); ++i) {
    const sh::Reach& r = s.path.reaches()[i];
    const double distance = sh::norm(r.to - r.from);
    const double duration = r.arrive_s - r.start_s;
    EXPECT_GE(distance, 100.0 - 1e-9);
    EXPECT_LE(distance, 1000.0 + 1e-9);
    EXPECT_GE(duration, 0.15 - 1e-12);
    EXPECT_LE(duration, 0.6 + 1e-12);
    // The slope of the minimum jerk curve is 30 * s^2 * (1 - s)^2, which peaks half-way at 30 / 16
    // = 1.875 times the average speed. A 400 px reach in 0.2 s thus peaks at 3750 px/s.
    fastest_peak = std::max(fastest_peak, 1.875 * distance / duration);  // minimum jerk peak speed
    const sh::Press& p = s.path.presses()[i];
    EXPECT_GE(p.press_s, r.arrive_s + 0.1 - 1e-9);
    EXPECT_LT(p.release_s, r.dwell_end_s);
  }
  EXPECT_GT(fastest_peak, 3000.0);
}
