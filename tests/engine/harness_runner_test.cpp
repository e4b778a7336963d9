// The runner must score each contender on the same input and keep the
// scores with the contender and rate they belong to.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "contenders.hpp"
#include "report.hpp"
#include "runner.hpp"

namespace qh = calmhand::quality_harness;
namespace sh = calmhand::synthetic_hand;

namespace {

qh::RunConfig short_run() {
  qh::RunConfig config;
  config.rates_hz = {125.0, 500.0};
  config.amplitudes_px = {3.0};
  config.seconds = 6.0;
  config.threads = 2;
  return config;
}

const qh::Summary& at(const qh::RunResult& r, double rate, std::size_t contender) {
  for (const qh::Summary& s : r.summaries) {
    if (s.rate_hz == rate && s.contender == contender) return s;
  }
  ADD_FAILURE() << "no summary for " << rate << " Hz, contender " << contender;
  return r.summaries.front();
}

}  // namespace

TEST(HarnessRunner, ScoresStayWithTheirContenderAndRate) {
  // Raw, then increasingly strong low-passes: reduction and lag both grow
  // down the list, which a mix-up of indexes would break.
  const std::vector<qh::Contender> list = {qh::raw_contender(), qh::one_pole_contender(8.0),
                                           qh::one_pole_contender(2.0), qh::one_pole_contender(0.5)};
  const qh::RunConfig config = short_run();
  const qh::RunResult result = qh::run(config, list);
  ASSERT_EQ(result.summaries.size(), config.rates_hz.size() * list.size());
  for (double rate : config.rates_hz) {
    const qh::Summary& raw = at(result, rate, 0);
    EXPECT_DOUBLE_EQ(raw.db_rest, 0.0);
    EXPECT_DOUBLE_EQ(raw.max_jump_px, 0.0);
    EXPECT_LT(std::fabs(raw.pursuit_lag_ms), 1.0);
    EXPECT_NEAR(raw.kept_pct, 100.0, 1.0);
    EXPECT_GT(raw.click_drift_px, 1.0);  // tremor moves the raw cursor during clicks
    for (std::size_t c = 1; c < list.size(); ++c) {
      const qh::Summary& weaker = at(result, rate, c - 1);
      const qh::Summary& stronger = at(result, rate, c);
      EXPECT_GT(stronger.db_rest, weaker.db_rest) << rate << " Hz, " << list[c].name;
      EXPECT_GT(stronger.pursuit_lag_ms, weaker.pursuit_lag_ms) << rate << " Hz, " << list[c].name;
      EXPECT_GT(stronger.reach_lag_ms, weaker.reach_lag_ms) << rate << " Hz, " << list[c].name;
    }
    // A one-pole low-pass lags by about its time constant on slow circles.
    EXPECT_NEAR(at(result, rate, 2).pursuit_lag_ms, 1000.0 / (2.0 * 3.14159265 * 2.0), 15.0);
  }
  EXPECT_EQ(result.measured_short_share, 0.0);
}

TEST(HarnessRunner, EveryPresetAndBaselineGivesFiniteScoresAndACsvRow) {
  const std::vector<qh::Contender> list = qh::table_contenders();
  qh::RunConfig config = short_run();
  config.rates_hz = {250.0};
  config.short_interval_share = 0.02;
  const qh::RunResult result = qh::run(config, list);
  EXPECT_GT(result.measured_short_share, 0.01);
  for (const qh::Summary& s : result.summaries) {
    const std::string& name = list[s.contender].name;
    for (double v : {s.db_rest, s.db_move, s.pursuit_lag_ms, s.reach_lag_ms, s.settle_ms, s.max_jump_px,
                     s.click_drift_px, s.press_miss_px, s.kept_pct}) {
      EXPECT_TRUE(std::isfinite(v)) << name;
    }
  }
  // Per process, so builds running their suites side by side do not collide.
  const auto path = std::filesystem::temp_directory_path() /
                    ("calmhand_harness_runner_test_" + std::to_string(getpid()) + ".csv");
  std::string error;
  ASSERT_TRUE(qh::write_csv(path.string(), list, {result}, error)) << error;
  std::ifstream f(path);
  std::string line;
  std::size_t lines = 0;
  while (std::getline(f, line)) ++lines;
  EXPECT_EQ(lines, 1 + list.size());
  std::filesystem::remove(path);
}

// Rough timing: the interval figures are reported per rate, the press step
// is measured with a twin (0 for raw, whose presses all land inside), and
// heavy's shipped press stays within a pixel.
TEST(HarnessRunner, RoughTimingReportsIntervalsAndPressSteps) {
  std::vector<qh::Contender> list{qh::raw_contender(), qh::engine_contender(1),
                                  qh::engine_variant_contender(1, {}, " original")};
  qh::RunConfig config = short_run();
  config.rough = true;
  config.rates_hz = {125.0};
  config.scenarios = {sh::ScenarioKind::targets, sh::ScenarioKind::trials};
  config.amplitudes_px = {0.0, 3.5};
  const qh::RunResult result = qh::run(config, list);
  ASSERT_EQ(result.intervals.size(), 1u);
  EXPECT_NEAR(result.intervals[0].median_ms, 8.0, 2.0);
  EXPECT_GT(result.intervals[0].same_us_pct, 0.5);
  EXPECT_EQ(at(result, 125.0, 0).press_step_max_px, 0.0);
  EXPECT_EQ(at(result, 125.0, 0).presses_inside, at(result, 125.0, 0).presses);
  EXPECT_GE(at(result, 125.0, 0).presses, 10u);
  EXPECT_LE(at(result, 125.0, 1).press_step_max_px, 1.0);
  EXPECT_GE(at(result, 125.0, 2).press_step_max_px, at(result, 125.0, 1).press_step_max_px);
}

