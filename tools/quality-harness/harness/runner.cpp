/*
 * Expands a run configuration into one job per event rate, scenario kind and amplitude, spreads
 * the jobs over worker threads and reduces their scores to one summary per rate and contender. A
 * job generates its hand samples once and feeds them to a fresh filter of each contender that
 * takes part, so differences between contenders come from the filters and not the input. Workers
 * write shared data in two places: an atomic job counter and a result vector where each job owns
 * one slot. Aggregation starts after the workers have joined, so it reads the slots without locks.
 */
#include "runner.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

#include "calmhand/engine-host-core/engine.hpp"
#include "calmhand/quality-harness/metrics.hpp"
#include "calmhand/synthetic-hand/hand.hpp"
#include "calmhand/synthetic-hand/host_interval.hpp"
#include "calmhand/synthetic-hand/random.hpp"

namespace calmhand::quality_harness {

namespace sh = synthetic_hand;

namespace {

// Passed as skip_s to the tremor, pursuit-lag and kept-motion metrics so the start of a trace
// stays out of them. Jumps, reaches and presses are scored without it.
constexpr double kWarmup_s = 0.5;
// Stands for "not measured". A zero would enter the means as a real score, while NaN is filtered
// out by the isnan checks.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// rate and trial are indices into rates_hz and amplitudes_px, not values; trial also goes into the
// seed.
struct Job {
  std::size_t rate = 0;
  sh::ScenarioKind kind = sh::ScenarioKind::hover;
  std::size_t trial = 0;
};

// What one contender scored on one trace.
struct TraceScore {
  double db = kNaN;
  // Hover sets db_rest, which sends db to the rest mean. Drift sets neither flag and counts as
  // moving; circles count as moving and also in their own mean.
  bool db_rest = false;
  bool db_circles = false;
  double lag_s = kNaN;
  std::vector<ReachScore> reaches;
  double jump = 0.0;
  std::vector<double> clicks;
  std::vector<double> misses;
  Kept kept;
  bool has_kept = false;
  std::vector<PressScore> presses;
  WrongWay wrong_way;
  FastReachScore fast;
  // fast is filled for every scored trace, but its stop figures are aggregated just where this is
  // set.
  bool has_fast = false;
};

// per_contender uses the same indices as the contenders vector; the slot of a contender that skips
// the scenario keeps its defaults.
struct JobResult {
  std::vector<TraceScore> per_contender;
  std::size_t samples = 0;
  std::size_t short_intervals = 0;
  std::size_t intervals = 0;
  std::vector<std::int64_t> intervals_us;
};

// The rate is left out on purpose: a given kind and trial gets the same seed at every rate, so
// rates are compared on the same scenario. The factor 131 keeps the sums of different kinds apart
// as long as there are at most 131 trials. Overflow wraps, as unsigned arithmetic defines.
std::uint64_t trial_seed(std::uint64_t seed, sh::ScenarioKind kind, std::size_t trial) {
  std::uint64_t s = seed * 0x100000001B3ull + static_cast<std::uint64_t>(kind) * 131u + trial;
  return sh::splitmix64(s);
}

// Expects a stepper that has seen no input, since its state carries from sample to sample. Each
// sample appends one entry to every vector of the trace, so an index means the same event in all
// of them.
Trace run_trace(const std::vector<sh::HandSample>& samples, const sh::VoluntaryPath& path,
                Stepper& stepper) {
  Trace trace;
  trace.reserve(samples.size());
  sh::HostIntervalRule intervals;
  std::uint16_t previous_buttons = 0;
  for (const sh::HandSample& s : samples) {
    const double dt = intervals.next(s.time_us);
    // Any combination of buttons becomes the same single flag, so the filter cannot tell left from
    // right.
    const std::uint16_t flags = s.buttons != 0 ? engine::kFlagButtonDown : 0;
    const auto x = static_cast<double>(s.x);
    const auto y = static_cast<double>(s.y);
    double shift = kNaN;
    // A press is the change from no button to some. Adding a second button while one is held (1 to
    // 3) takes the other branch and leaves the shift NaN.
    if (s.buttons != 0 && previous_buttons == 0) {
      // The clone must be taken before the real stepper advances: both then start from the same
      // state and differ only in the button flag.
      const Position unpressed = stepper.clone()->step(x, y, dt, 0);
      const Position pressed = stepper.step(x, y, dt, flags);
      // The first sample has no earlier output, so the raw position stands in for it. back() is
      // still the previous output because this event is pushed further down.
      const sh::Vec2 shown = trace.out.empty() ? sh::Vec2{x, y} : trace.out.back();
      // The extra distance the press caused: 5 px with the button against 2 px without gives 3,
      // while 1 against 4 gives 0.
      shift = std::max(0.0, std::hypot(pressed.x - shown.x, pressed.y - shown.y) -
                                std::hypot(unpressed.x - shown.x, unpressed.y - shown.y));
      trace.press_shift_px.push_back(shift);
      trace.out.push_back({pressed.x, pressed.y});
    } else {
      const Position p = stepper.step(x, y, dt, flags);
      trace.press_shift_px.push_back(shift);
      trace.out.push_back({p.x, p.y});
    }
    previous_buttons = s.buttons;
    const double t = static_cast<double>(s.time_us) * 1e-6;
    trace.t_s.push_back(t);
    trace.raw.push_back({x, y});
    // Sampled at the delivery time, not sensed_us, so a delay between sensing and delivery shows
    // up as distance from the path.
    trace.voluntary.push_back(path.position(t));
    trace.buttons.push_back(s.buttons);
  }
  return trace;
}

// The scores before the switch apply to every kind; the switch adds those that make sense for one.
// Whatever stays unset keeps its default, which the aggregation in run skips or which leaves its
// sums and maxima unchanged.
TraceScore score(const Trace& trace, const sh::Scenario& scenario) {
  TraceScore s;
  // Jumps count where no button is involved: leaving a press pin by design
  // moves the cursor at once and would hide every other jump.
  const bool buttons = scenario.kind == sh::ScenarioKind::clicks || scenario.kind == sh::ScenarioKind::drags ||
                       scenario.kind == sh::ScenarioKind::targets;
  s.jump = buttons ? 0.0 : largest_jump_px(trace);
  s.wrong_way = wrong_way_moves(trace);
  s.fast = score_fast_reaches(trace, scenario.path);
  switch (scenario.kind) {
    case sh::ScenarioKind::hover:
      s.db = reduction_db(tremor_power(trace, kWarmup_s));
      s.db_rest = true;
      break;
    case sh::ScenarioKind::drift:
      s.db = reduction_db(tremor_power(trace, kWarmup_s));
      s.kept = intended_motion_kept(trace, kWarmup_s);
      s.has_kept = true;
      break;
    case sh::ScenarioKind::circles:
      s.db = reduction_db(tremor_power(trace, kWarmup_s));
      s.db_circles = true;
      s.lag_s = pursuit_lag_s(trace, scenario.path, kWarmup_s);
      s.kept = intended_motion_kept(trace, kWarmup_s);
      s.has_kept = true;
      break;
    case sh::ScenarioKind::reaches:
      s.reaches = score_reaches(trace, scenario.path);
      s.kept = intended_motion_kept(trace, kWarmup_s);
      s.has_kept = true;
      break;
    case sh::ScenarioKind::clicks:
      s.clicks = click_drifts_px(trace, scenario.path);
      break;
    case sh::ScenarioKind::drags:
      break;
    case sh::ScenarioKind::targets:
      s.misses = press_misses_px(trace, scenario.path);
      s.presses = score_presses(trace, scenario.path);
      break;
    // Falls through so that fast traces get the jump and press scores of trials as well.
    case sh::ScenarioKind::fast:
      s.has_fast = true;
      [[fallthrough]];
    case sh::ScenarioKind::trials:
      // Replaces the jump computed above: this version leaves out events with a button held now or
      // just before.
      s.jump = largest_free_jump_px(trace);
      s.misses = press_misses_px(trace, scenario.path);
      s.presses = score_presses(trace, scenario.path);
      break;
  }
  return s;
}

// Sweeps are only needed for the plot: lag on circles, reduction on
// circles and at rest.
bool runs_on(const Contender& c, sh::ScenarioKind kind) {
  // Both run_job and run ask this, so a slot that was not filled is not read either.
  return c.kind != ContenderKind::sweep || kind == sh::ScenarioKind::circles || kind == sh::ScenarioKind::hover;
}

// Called from several threads at once. It writes to its own result alone, but calls make() on the
// shared contenders, so make() must tolerate concurrent calls.
JobResult run_job(const RunConfig& config, const std::vector<Contender>& contenders, const Job& job) {
  JobResult result;
  const double amplitude = config.amplitudes_px[job.trial];
  const sh::Scenario scenario =
      sh::make_scenario(job.kind, trial_seed(config.seed, job.kind, job.trial), config.seconds, amplitude);
  sh::HandConfig hand;
  hand.timing.rate_hz = config.rates_hz[job.rate];
  hand.timing.jitter = config.jitter;
  hand.timing.short_interval_share = config.short_interval_share;
  hand.timing.rough = config.rough;
  hand.sensor_noise_px = config.sensor_noise_px;
  // Rough timing forces motion-only delivery, because its long gaps come from pauses in which no
  // move is delivered.
  hand.motion_only = config.motion_only || config.rough;
  const std::vector<sh::HandSample> samples = sh::generate_hand(scenario, hand);
  result.samples = samples.size();
  for (std::size_t i = 1; i < samples.size(); ++i) {
    ++result.intervals;
    result.intervals_us.push_back(samples[i].time_us - samples[i - 1].time_us);
    // Strictly below 100 µs: 99 counts, 100 does not, and moves in the same microsecond (0) do.
    if (samples[i].time_us - samples[i - 1].time_us < 100) ++result.short_intervals;
  }
  // Sized for all contenders before any is skipped, so indices keep matching.
  result.per_contender.resize(contenders.size());
  for (std::size_t c = 0; c < contenders.size(); ++c) {
    if (!runs_on(contenders[c], job.kind)) continue;
    const std::unique_ptr<Stepper> stepper = contenders[c].make();
    result.per_contender[c] = score(run_trace(samples, scenario.path, *stepper), scenario);
  }
  return result;
}

// Averages the values that are not NaN: 2, NaN, 4 gives 3. An empty or all-NaN list gives NaN, not
// 0.
double mean(const std::vector<double>& v) {
  double sum = 0.0;
  std::size_t n = 0;
  for (double x : v) {
    if (std::isnan(x)) continue;
    sum += x;
    ++n;
  }
  return n ? sum / static_cast<double>(n) : kNaN;
}

}  // namespace

RunResult run(const RunConfig& config, const std::vector<Contender>& contenders) {
  std::vector<Job> jobs;
  for (std::size_t r = 0; r < config.rates_hz.size(); ++r) {
    for (sh::ScenarioKind k : config.scenarios) {
      for (std::size_t t = 0; t < config.amplitudes_px.size(); ++t) jobs.push_back({r, k, t});
    }
  }
  // Sized before the threads start and not resized while they run, so each worker can write its
  // slot without a lock.
  std::vector<JobResult> results(jobs.size());
  std::atomic<std::size_t> next{0};
  // hardware_concurrency may return 0 when the count is unknown, hence the floor of 1.
  unsigned threads = config.threads ? config.threads : std::max(1u, std::thread::hardware_concurrency());
  // No more threads than jobs: 12 jobs on 16 cores start 12 threads. The inner floor keeps one
  // thread when there are no jobs.
  threads = std::min<unsigned>(threads, static_cast<unsigned>(std::max<std::size_t>(jobs.size(), 1)));
  {
    // The enclosing block matters: leaving it destroys the jthreads, which joins them, and only
    // then is results complete.
    std::vector<std::jthread> pool;
    for (unsigned i = 0; i < threads; ++i) {
      pool.emplace_back([&] {
        // Each fetch hands out a different index, so no job runs twice, and slow jobs do not hold
        // up the other workers.
        for (std::size_t j = next++; j < jobs.size(); j = next++) {
          results[j] = run_job(config, contenders, jobs[j]);
        }
      });
    }
  }

  RunResult out;
  std::size_t short_intervals = 0;
  std::size_t intervals = 0;
  // This nesting fixes the layout: rate r and contender c end up at r * contenders.size() + c, so
  // with 5 contenders rate 2, contender 3 is entry 13.
  for (std::size_t r = 0; r < config.rates_hz.size(); ++r) {
    for (std::size_t c = 0; c < contenders.size(); ++c) {
      std::vector<double> rest, move, circles, lags, reach_lags, overshoots, settles, end_jumps, reach_jumps, pullbacks, clicks;
      double jump = 0.0;
      double click_max = 0.0;
      std::vector<double> misses, stop_lags, stop_settles;
      double miss_max = 0.0;
      std::size_t unsettled = 0;
      std::size_t big_reach_jumps = 0;
      Kept kept;
      Summary sum;
      for (std::size_t j = 0; j < jobs.size(); ++j) {
        if (jobs[j].rate != r || !runs_on(contenders[c], jobs[j].kind)) continue;
        const TraceScore& s = results[j].per_contender[c];
        if (!std::isnan(s.db)) (s.db_rest ? rest : move).push_back(s.db);
        if (!std::isnan(s.db) && s.db_circles) circles.push_back(s.db);
        if (!std::isnan(s.lag_s)) lags.push_back(s.lag_s * 1000.0);
        for (const ReachScore& rs : s.reaches) {
          reach_lags.push_back(rs.lag_50_s * 1000.0);
          overshoots.push_back(rs.overshoot_px);
          // Pushed even when NaN, so settles.size() is the number of reaches and serves as the
          // divisor of the percentages below.
          settles.push_back(rs.settle_s * 1000.0);
          end_jumps.push_back(rs.end_jump_px);
          reach_jumps.push_back(rs.jump_px);
          pullbacks.push_back(rs.pullback_px);
          if (!rs.settled) ++unsettled;
          if (rs.jump_px > 10.0) ++big_reach_jumps;
        }
        jump = std::max(jump, s.jump);
        for (double d : s.clicks) {
          clicks.push_back(d);
          click_max = std::max(click_max, d);
        }
        for (double m : s.misses) {
          misses.push_back(m);
          miss_max = std::max(miss_max, m);
        }
        for (const PressScore& ps : s.presses) {
          sum.press_step_max_px = std::max(sum.press_step_max_px, ps.step_px);
          sum.press_drift_max_px = std::max(sum.press_drift_max_px, ps.drift_px);
          sum.raw_press_drift_max_px = std::max(sum.raw_press_drift_max_px, ps.raw_drift_px);
          ++sum.presses;
          if (ps.inside) ++sum.presses_inside;
          if (ps.raw_inside) ++sum.raw_presses_inside;
        }
        sum.backward_steps += s.wrong_way.backward;
        sum.backward_max_px = std::max(sum.backward_max_px, s.wrong_way.backward_max_px);
        sum.away_steps += s.wrong_way.away;
        sum.away_max_px = std::max(sum.away_max_px, s.wrong_way.away_max_px);
        sum.against_steps += s.fast.against;
        sum.against_max_px = std::max(sum.against_max_px, s.fast.against_max_px);
        if (s.has_fast) {
          // For fast traces s.jump is the button-free jump, which is what the catch-up figure
          // means.
          sum.catch_up_max_px = std::max(sum.catch_up_max_px, s.jump);
          for (double lag : s.fast.stop_lag_px) {
            stop_lags.push_back(lag);
            sum.stop_lag_max_px = std::max(sum.stop_lag_max_px, lag);
          }
          for (double settle : s.fast.settle_s) {
            ++sum.fast_reaches;
            // A reach that did not settle is counted but kept out of the mean: 10 reaches with 2
            // NaN give 2 unsettled and a mean over 8.
            if (std::isnan(settle)) {
              ++sum.fast_unsettled;
            } else {
              stop_settles.push_back(settle * 1000.0);
            }
          }
        }
        if (s.has_kept) {
          // Lengths are pooled before percent() is taken, so longer motion weighs more: 90 of 100
          // px and 10 of 20 px become 100 of 120 px.
          kept.along_px += s.kept.along_px;
          kept.voluntary_px += s.kept.voluntary_px;
        }
      }
      sum.rate_hz = config.rates_hz[r];
      sum.contender = c;
      sum.db_rest = mean(rest);
      sum.db_move = mean(move);
      sum.db_circles = mean(circles);
      sum.pursuit_lag_ms = mean(lags);
      sum.reach_lag_ms = mean(reach_lags);
      sum.overshoot_px = mean(overshoots);
      sum.settle_ms = mean(settles);
      sum.unsettled_pct = settles.empty() ? kNaN
                                          : 100.0 * static_cast<double>(unsettled) /
                                                static_cast<double>(settles.size());
      sum.max_jump_px = jump;
      sum.reach_end_jump_px = mean(end_jumps);
      sum.pullback_px = mean(pullbacks);
      sum.reach_jump_px = mean(reach_jumps);
      sum.big_reach_jump_pct = settles.empty() ? kNaN
                                             : 100.0 * static_cast<double>(big_reach_jumps) /
                                                   static_cast<double>(settles.size());
      sum.click_drift_px = mean(clicks);
      // Without clicks the maximum is NaN, since 0 would read as a perfect score.
      sum.click_drift_max_px = clicks.empty() ? kNaN : click_max;
      sum.press_miss_px = mean(misses);
      sum.press_miss_max_px = misses.empty() ? kNaN : miss_max;
      sum.kept_pct = kept.percent();
      sum.stop_lag_px = mean(stop_lags);
      sum.stop_settle_ms = mean(stop_settles);
      sum.reaches = settles.size();
      sum.clicks = clicks.size();
      out.summaries.push_back(sum);
    }
  }
  for (std::size_t r = 0; r < config.rates_hz.size(); ++r) {
    std::vector<std::int64_t> all;
    for (std::size_t j = 0; j < jobs.size(); ++j) {
      if (jobs[j].rate == r) all.insert(all.end(), results[j].intervals_us.begin(), results[j].intervals_us.end());
    }
    IntervalStats st;
    st.moves = all.size();
    if (!all.empty()) {
      std::sort(all.begin(), all.end());
      // Needs sorted, non-empty data. The index is truncated, with no interpolation: for 4
      // intervals the median takes index 1, the second smallest.
      const auto at = [&](double q) {
        return static_cast<double>(all[static_cast<std::size_t>(q * static_cast<double>(all.size() - 1))]) * 1e-3;
      };
      st.median_ms = at(0.5);
      st.p5_ms = at(0.05);
      st.p95_ms = at(0.95);
      std::size_t over = 0, same = 0;
      for (std::int64_t d : all) {
        if (d > 42'000) ++over;
        // Thresholds are in microseconds and overlap: a gap of 150,000 also counts in over.
        if (d > 100'000) ++st.gaps_over_100ms;
        if (d == 0) ++same;
      }
      st.over_42ms_pct = 100.0 * static_cast<double>(over) / static_cast<double>(all.size());
      st.same_us_pct = 100.0 * static_cast<double>(same) / static_cast<double>(all.size());
    }
    // Pushed even for a rate without intervals, so the entries stay in rates_hz order.
    out.intervals.push_back(st);
  }
  for (const JobResult& jr : results) {
    out.samples += jr.samples;
    short_intervals += jr.short_intervals;
    intervals += jr.intervals;
  }
  out.measured_short_share =
      intervals ? static_cast<double>(short_intervals) / static_cast<double>(intervals) : 0.0;
  return out;
}

}  // namespace calmhand::quality_harness
