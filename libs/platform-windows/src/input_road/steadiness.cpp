#include "calmhand/platform-windows/steadiness.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace calmhand::host {
namespace {

using Vec = SteadinessStats::Vec;

// Cut-off 1.5 Hz: alpha = 1 - exp(-2*pi*1.5*e).
constexpr double kLowPassFactor = -9.42477796076938;
constexpr double kEnergyForgetS = 1.5;
constexpr double kMinDt = 0.0001;
constexpr double kMaxDt = 0.05;

bool finite(Vec v) { return std::isfinite(v.x) && std::isfinite(v.y); }

Vec low_pass(const std::optional<Vec>& old, Vec input, double alpha) {
  const Vec base = old.value_or(input);
  return {base.x + alpha * (input.x - base.x), base.y + alpha * (input.y - base.y)};
}

void bump(std::uint32_t& n) {
  if (n != std::numeric_limits<std::uint32_t>::max()) ++n;
}

}  // namespace

void update_steadiness(SteadinessStats& s, Vec r, Vec f, double dt) noexcept {
  if (!std::isfinite(dt) || !finite(r) || !finite(f)) return;
  if (s.prev_raw) {
    const double e = std::clamp(dt, kMinDt, kMaxDt);
    const Vec p = s.prev_filtered.value_or(f);
    const Vec vr{(r.x - s.prev_raw->x) / e, (r.y - s.prev_raw->y) / e};
    const Vec vf{(f.x - p.x) / e, (f.y - p.y) / e};
    if (s.coeff_dt == 0.0 || std::fabs(e - s.coeff_dt) > 0.000001) {
      s.coeff_dt = e;
      s.alpha = 1.0 - std::exp(kLowPassFactor * e);
      s.decay = std::exp(-e / kEnergyForgetS);
    }
    const Vec r1 = low_pass(s.raw_slow_1, vr, s.alpha);
    const Vec f1 = low_pass(s.filtered_slow_1, vf, s.alpha);
    s.raw_slow_1 = r1;
    s.filtered_slow_1 = f1;
    const Vec r2 = low_pass(s.raw_slow_2, r1, s.alpha);
    const Vec f2 = low_pass(s.filtered_slow_2, f1, s.alpha);
    s.raw_slow_2 = r2;
    s.filtered_slow_2 = f2;
    bump(s.samples);
    if (s.samples > kSteadinessWarmupSamples) {
      const auto tremor = [&](Vec v, Vec slow) {
        return ((v.x - slow.x) * (v.x - slow.x) + (v.y - slow.y) * (v.y - slow.y)) * e;
      };
      const auto intent = [&](Vec slow) { return (slow.x * slow.x + slow.y * slow.y) * e; };
      s.raw_tremor_energy = tremor(vr, r2) + s.decay * s.raw_tremor_energy;
      s.filtered_tremor_energy = tremor(vf, f2) + s.decay * s.filtered_tremor_energy;
      s.raw_intent_energy = intent(r2) + s.decay * s.raw_intent_energy;
      s.filtered_intent_energy = intent(f2) + s.decay * s.filtered_intent_energy;
      bump(s.energy_updates);
    }
  }
  s.prev_raw = r;
  s.prev_filtered = f;
}

}  // namespace calmhand::host
