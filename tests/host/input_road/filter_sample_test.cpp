// The engine step wrapper: statistics warm-up and interval clamp, trace
// sampling at 10 ms spacing, and the fault rules of the engine's output.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "calmhand/platform-windows/control.hpp"
#include "calmhand/platform-windows/filter_sample.hpp"
#include "calmhand/platform-windows/steadiness.hpp"
#include "fake_win_api.hpp"
#include "road_fixture.hpp"

namespace calmhand::host::testing {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The first sample has no predecessor and so gives no velocity; samples counts the intervals after
// it. That is why 81 positions give a count of 80, and the 82nd position is the first to reach the
// energies.
TEST(Steadiness, FirstSampleOnlyRemembersAndEnergiesStartWithThe82nd) {
  SteadinessStats s;
  update_steadiness(s, {0, 0}, {0, 0}, 0.01);
  EXPECT_EQ(s.samples, 0u);
  EXPECT_TRUE(s.prev_raw.has_value());
  EXPECT_FALSE(s.raw_slow_1.has_value());
  // Samples 2 to 81 move the low-pass stages but not the energies.
  for (int i = 2; i <= 81; ++i) update_steadiness(s, {i * 1.0, 0}, {i * 0.5, 0}, 0.01);
  EXPECT_EQ(s.samples, 80u);
  EXPECT_EQ(s.energy_updates, 0u);
  EXPECT_EQ(s.raw_intent_energy, 0.0);
  // Raw x goes from 81 to 82 and filtered x from 40.5 to 41, so the raw path runs at 100 px/s and
  // the filtered one at 50 px/s. The raw intent energy must therefore be the larger. The sudden 3
  // px in raw y breaks the even motion.
  update_steadiness(s, {82.0, 3.0}, {41.0, 0}, 0.01);
  EXPECT_EQ(s.samples, 81u);
  EXPECT_EQ(s.energy_updates, 1u);
  EXPECT_GT(s.raw_tremor_energy, 0.0);
  EXPECT_GT(s.raw_intent_energy, s.filtered_intent_energy);
}

TEST(Steadiness, IntervalIsClampedForTheStatisticsAndCoefficientsFollowIt) {
  SteadinessStats s;
  update_steadiness(s, {0, 0}, {0, 0}, 0.08);
  update_steadiness(s, {5, 0}, {5, 0}, 0.08);
  EXPECT_DOUBLE_EQ(s.coeff_dt, 0.05);
  // Both coefficients must come from the clamped 0.05 s, not from the 0.08 s passed in.
  EXPECT_DOUBLE_EQ(s.alpha, 1.0 - std::exp(-9.42477796076938 * 0.05));
  EXPECT_DOUBLE_EQ(s.decay, std::exp(-0.05 / 1.5));
  EXPECT_DOUBLE_EQ(s.raw_slow_1->x, 100.0);  // 5 px over 0.05 s; the first stage starts at v
  // The lower end of the clamp: 0.1 microseconds is raised to 100 microseconds, which keeps a
  // velocity from being divided by almost nothing.
  update_steadiness(s, {5, 0}, {5, 0}, 0.0000001);
  EXPECT_DOUBLE_EQ(s.coeff_dt, 0.0001);
  // Within a microsecond the coefficients stay.
  const double alpha = s.alpha;
  // This interval is half a microsecond away from the one the coefficients were made for, so alpha
  // must be the identical value, hence EXPECT_EQ.
  update_steadiness(s, {5, 0}, {5, 0}, 0.0001005);
  EXPECT_EQ(s.alpha, alpha);
}

TEST(Steadiness, NonFiniteInputLeavesEverythingUntouched) {
  SteadinessStats s;
  // One good sample first, so that there is a remembered position which a bad sample could spoil.
  // The three calls below put the bad value in the filtered point, the raw point and the interval
  // in turn.
  update_steadiness(s, {1, 1}, {1, 1}, 0.01);
  const SteadinessStats before = s;
  update_steadiness(s, {2, 2}, {kNaN, 2}, 0.01);
  update_steadiness(s, {2, kInf}, {2, 2}, 0.01);
  update_steadiness(s, {2, 2}, {2, 2}, kNaN);
  EXPECT_EQ(s, before);
  s.clear();
  EXPECT_EQ(s, SteadinessStats{});
}

// Ignores the engine pointer, which is what allows the fixture to pass a null engine.
engine::Point identity_step(engine::TremorEngine*, double x, double y, double, std::uint16_t) { return {x, y}; }

// The step is a plain function pointer and cannot capture, so the output it returns has to live in
// a global that is set before each run.
engine::Point g_output{0, 0};
engine::Point fixed_step(engine::TremorEngine*, double, double, double, std::uint16_t) { return g_output; }

class FilterSample : public ::testing::Test {
 protected:
  // An empty result means a fault. The interval is fixed at 8 ms and the button flag is set, while
  // now, in microseconds, feeds the statistics stamp and is separate from the file time used for
  // trace stamps.
  std::optional<engine::Point> run(engine::Point raw, EngineStepFn step = &identity_step, std::uint64_t now = 5'000'000) {
    return filter_sample(FilterInput{raw, 0.008, now, engine::kFlagButtonDown}, nullptr, step, stats, geometry,
                         TraceRoute{&control, &api});
  }

  struct RecordingObserver : HostObserver {
    std::vector<TraceSample> samples;
    // Not reset after a throw: once set, each further sample throws as well and is not recorded.
    bool throw_next = false;
    void on_status(const HostSnapshot&) override {}
    void on_trace_sample(const TraceSample& s) override {
      if (throw_next) throw std::runtime_error("observer failed");
      samples.push_back(s);
    }
    QueueStats queue_stats() override { return {}; }
    void on_host_event(HostEvent) override {}
  };

  RecordingObserver* observe() {
    auto owned = std::make_unique<RecordingObserver>();
    // Taken before the move, because owned is null afterwards. The control then owns the observer,
    // and the returned pointer is for looking only and must not be deleted.
    RecordingObserver* raw = owned.get();
    control.offer_observer(std::move(owned));
    return raw;
  }
  // File time counts in steps of 100 ns, so one millisecond is 10,000 of them.
  void at_unix_ms(std::uint64_t ms) { api.file_time = kFileTimeUnixEpoch + ms * 10000; }

  FakeWinApi api;
  HostControl control;
  SteadinessStats stats;
  DesktopGeometry geometry = single_display(1920, 1080);
};

TEST_F(FilterSample, NormalisesTheOutputAndStampsTheStatistics) {
  // The centre of the display gives 32767.5 on both axes, so the result is still fractional here.
  // The time of 123,456,789 microseconds is cut down to 123,456 ms, not rounded.
  const auto n = run({960, 540}, &identity_step, 123'456'789);
  ASSERT_TRUE(n.has_value());
  EXPECT_DOUBLE_EQ(n->x, 960.0 * 65535.0 / 1920.0);
  EXPECT_DOUBLE_EQ(n->y, 540.0 * 65535.0 / 1080.0);
  EXPECT_EQ(stats.last_sample_ms, 123'456u);
}

TEST_F(FilterSample, OutputRules) {
  struct Case {
    engine::Point out;
    bool fault;
    engine::Point norm;
  };
  // NaN on either axis is a fault, because it has no nearest point on the desktop. Infinite and
  // far-off values do have one and are clamped to the edge: -50 becomes 0 and 5000 on a height of
  // 1080 becomes 65535.
  const Case cases[] = {
      {{kNaN, 10}, true, {}},
      {{10, kNaN}, true, {}},
      {{kInf, 0}, false, {65535, 0}},
      {{-kInf, 1080}, false, {0, 65535}},
      {{-50, 5000}, false, {0, 65535}},
  };
  for (const Case& c : cases) {
    g_output = c.out;
    const auto n = run({1, 1}, &fixed_step);
    EXPECT_EQ(!n.has_value(), c.fault) << c.out.x << "," << c.out.y;
    if (n) {
      EXPECT_EQ(*n, c.norm);
    }
  }
}

TEST_F(FilterSample, TraceSamplesAreSpacedByTenMilliseconds) {
  RecordingObserver* obs = observe();
  control.sample_trace_enabled.store(1);
  struct Step {
    std::uint64_t t_ms;
    bool sent;
  };
  // Spacing is measured from the last sample sent: 1019 is refused for being 9 ms after 1010. The
  // final 1015 lies before the last stamp of 1020, so a clock that stepped back must not yield a
  // sample.
  const Step steps[] = {{1000, true}, {1009, false}, {1010, true}, {1019, false}, {1020, true}, {1015, false}};
  for (const Step& st : steps) {
    at_unix_ms(st.t_ms);
    const std::size_t before = obs->samples.size();
    ASSERT_TRUE(run({3, 4}).has_value());
    EXPECT_EQ(obs->samples.size() - before, st.sent ? 1u : 0u) << st.t_ms;
  }
  ASSERT_FALSE(obs->samples.empty());
  const TraceSample& s = obs->samples.front();
  EXPECT_EQ(s.t_ms, 1000u);
  EXPECT_EQ(s.raw_x, 3.0);
  EXPECT_EQ(s.filtered_y, 4.0);
  EXPECT_EQ(s.flags, 1u);
  // Still 1020: the refused attempt at 1015 did not move the stamp.
  EXPECT_EQ(control.last_trace_sample_ms.load(), 1020u);
}

TEST_F(FilterSample, TraceStartResetsTheStampSoTheNextSampleGoesAtOnce) {
  RecordingObserver* obs = observe();
  control.sample_trace_enabled.store(1);
  at_unix_ms(5000);
  run({1, 1});
  at_unix_ms(5002);
  // All ones stands for "no sample yet". Without this store the second run, 2 ms after the first,
  // would be refused.
  control.last_trace_sample_ms.store(~std::uint64_t{0});
  run({1, 1});
  EXPECT_EQ(obs->samples.size(), 2u);
}

TEST_F(FilterSample, NoSamplesWhileTracingIsOffAndClaimsWithoutAnObserver) {
  at_unix_ms(100);
  run({1, 1});
  EXPECT_EQ(control.last_trace_sample_ms.load(), ~std::uint64_t{0});
  control.sample_trace_enabled.store(1);
  // No observer is registered, yet the slot is claimed and the stamp moves to 100.
  run({1, 1});
  EXPECT_EQ(control.last_trace_sample_ms.load(), 100u);
}

TEST_F(FilterSample, ClockBefore1970StampsZero) {
  RecordingObserver* obs = observe();
  control.sample_trace_enabled.store(1);
  // Far below the epoch constant, so a plain unsigned subtraction would wrap to a huge time.
  api.file_time = 5;
  run({1, 1});
  ASSERT_EQ(obs->samples.size(), 1u);
  EXPECT_EQ(obs->samples[0].t_ms, 0u);
}

TEST_F(FilterSample, AFailingObserverIsContainedAsAFault) {
  RecordingObserver* obs = observe();
  control.sample_trace_enabled.store(1);
  obs->throw_next = true;
  at_unix_ms(100);
  // The step's output is valid here; the exception alone turns the result into a fault instead of
  // escaping from filter_sample.
  EXPECT_FALSE(run({1, 1}).has_value());
}

TEST(TraceSlot, ClaimRetriesOnlyWhileStillDue) {
  HostControl control;
  // A fresh control holds the "no sample yet" stamp, so the first claim succeeds at any time.
  // After it, 59 is 9 ms later and too early, while 60 is exactly due.
  EXPECT_TRUE(claim_trace_slot(control, 50));
  EXPECT_FALSE(claim_trace_slot(control, 59));
  EXPECT_TRUE(claim_trace_slot(control, 60));
  EXPECT_FALSE(claim_trace_slot(control, 10));  // a clock that went back is not due
}

}  // namespace
}  // namespace calmhand::host::testing
