#include "calmhand/synthetic-hand/hand.hpp"

#include <algorithm>
#include <cmath>

#include "calmhand/synthetic-hand/random.hpp"

namespace calmhand::synthetic_hand {

namespace {

// Salts of the independent streams of one scenario seed.
constexpr std::uint64_t kTremorStream = 11;
constexpr std::uint64_t kNoiseStream = 12;
constexpr std::uint64_t kClockStream = 13;

std::int32_t to_pixel(double v) { return static_cast<std::int32_t>(std::floor(v + 0.5)); }

// Rough timing (see EventTiming::rough). Each round delivers one move, or a
// group of moves sensed earlier and delivered together, then waits for the
// next interval.
std::vector<EventTime> make_rough_event_times(double rate_hz, double duration_s, Rng& rng) {
  std::vector<EventTime> out;
  const double median_us = 1e6 / rate_hz;
  const double end_us = duration_s * 1e6;
  out.reserve(static_cast<std::size_t>(duration_s * rate_hz * 1.3) + 8);
  std::int64_t last_delivered = -1;
  std::int64_t last_sensed = -1;
  auto emit = [&](double sensed, std::int64_t delivered) {
    const std::int64_t s = std::max(static_cast<std::int64_t>(std::llround(sensed)), last_sensed + 1);
    delivered = std::max({delivered, s, last_delivered});
    out.push_back({delivered, s});
    last_delivered = delivered;
    last_sensed = s;
  };
  int alternating_left = 0;
  bool alternating_short = true;
  double t = rng.uniform(0.0, median_us);
  while (t < end_us) {
    const double group = rng.uniform();
    const auto at = static_cast<std::int64_t>(std::llround(t));
    if (group < 0.02) {
      // Two moves with the same delivery time: the host sees a 0 µs interval.
      emit(t - rng.uniform(1000.0, std::max(1000.0, median_us)), at);
      emit(t, at);
    } else if (group < 0.03) {
      // A stall: 2 to 4 moves sensed at the mouse's pace, delivered together.
      const auto k = rng.uniform_int(2, 4);
      const double spacing = std::min(median_us, 8000.0);
      std::int64_t deliver = at;
      for (std::int64_t j = 0; j < k; ++j) {
        if (j > 0) deliver += rng.uniform_int(20, 90);
        emit(t - static_cast<double>(k - 1 - j) * spacing, deliver);
      }
    } else {
      emit(t, at);
    }
    double interval = 0.0;
    const double kind = rng.uniform();
    if (alternating_left > 0) {
      interval = alternating_short ? 3000.0 : 11000.0;
      alternating_short = !alternating_short;
      --alternating_left;
    } else if (kind < 0.07) {
      interval = rng.uniform(42'000.0, 100'000.0);
    } else if (kind < 0.085) {
      alternating_left = static_cast<int>(rng.uniform_int(8, 24));
      alternating_short = false;
      interval = 3000.0;
    } else {
      interval = std::clamp(median_us * std::exp(0.35 * rng.normal()), std::max(0.35 * median_us, 1000.0),
                            2.5 * median_us);
    }
    t += interval;
  }
  return out;
}

}  // namespace

std::vector<EventTime> make_event_times(const EventTiming& timing, double duration_s,
                                        std::uint64_t seed) {
  std::vector<EventTime> out;
  if (!(timing.rate_hz > 0.0) || !(duration_s > 0.0)) return out;
  Rng rng(seed);
  if (timing.rough) return make_rough_event_times(timing.rate_hz, duration_s, rng);
  const double period_us = 1e6 / timing.rate_hz;
  const double end_us = duration_s * 1e6;
  out.reserve(static_cast<std::size_t>(duration_s * timing.rate_hz * 1.1) + 8);

  // Sensing times: the nominal period with jitter.
  std::vector<std::int64_t> sensed;
  double t = rng.uniform(0.0, period_us);
  while (t < end_us) {
    sensed.push_back(static_cast<std::int64_t>(std::llround(t)));
    t += period_us * std::max(0.3, 1.0 + timing.jitter * rng.normal());
  }

  // A burst holds back k moves (k = 2 to 4) and delivers them together when
  // the last one is sensed, 20 to 90 µs apart: one long gap, k - 1 short ones.
  // With q the chance that a burst starts at a move, the share of short gaps
  // is 2q / (1 + 2q) for the mean k of 3.
  const double share = std::clamp(timing.short_interval_share, 0.0, 0.5);
  const double q = share / (2.0 * (1.0 - share));
  std::int64_t last_delivered = -1;
  for (std::size_t i = 0; i < sensed.size();) {
    std::size_t k = 1;
    if (q > 0.0 && rng.uniform() < q) k = static_cast<std::size_t>(rng.uniform_int(2, 4));
    k = std::min(k, sensed.size() - i);
    std::int64_t deliver = sensed[i + k - 1];
    for (std::size_t j = 0; j < k; ++j) {
      if (j > 0) deliver += rng.uniform_int(20, 90);
      deliver = std::max(deliver, last_delivered + 1);
      out.push_back({deliver, sensed[i + j]});
      last_delivered = deliver;
    }
    i += k;
  }
  return out;
}

Tremor scenario_tremor(const Scenario& scenario) {
  const Rng root(scenario.seed);
  return Tremor(scenario.tremor, scenario.path.duration() + 1.0,
                root.fork(kTremorStream).next_u64());
}

std::vector<HandSample> generate_hand(const Scenario& scenario, const HandConfig& config) {
  const Rng root(scenario.seed);
  const Tremor tremor = scenario_tremor(scenario);
  Rng noise = root.fork(kNoiseStream);
  // The clock stream depends on the rate so that each rate has its own
  // jitter, while tremor and path stay the same.
  const auto rate_salt = static_cast<std::uint64_t>(std::llround(config.timing.rate_hz * 1000.0));
  const std::vector<EventTime> times = make_event_times(
      config.timing, scenario.path.duration(), root.fork(kClockStream ^ (rate_salt << 8)).next_u64());

  std::vector<HandSample> out;
  out.reserve(times.size());
  for (const EventTime& et : times) {
    const double t = static_cast<double>(et.sensed_us) * 1e-6;
    const Vec2 p = scenario.path.position(t) + tremor.offset(t);
    HandSample s;
    s.time_us = et.delivered_us;
    s.sensed_us = et.sensed_us;
    s.x = to_pixel(p.x + config.sensor_noise_px * noise.normal());
    s.y = to_pixel(p.y + config.sensor_noise_px * noise.normal());
    s.buttons = scenario.path.buttons(t);
    if (config.motion_only && !out.empty() && out.back().x == s.x && out.back().y == s.y &&
        out.back().buttons == s.buttons) {
      continue;
    }
    out.push_back(s);
  }
  return out;
}

}  // namespace calmhand::synthetic_hand
