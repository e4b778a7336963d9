#pragma once
// Raw-versus-filtered motion statistics kept beside the engine. Each velocity
// is split by two first-order low-pass stages (1.5 Hz) into a slow, voluntary
// part and the fast remainder (tremor); both energies decay with 1.5 s, for
// the raw and the filtered motion alike. The status snapshot compares them.

#include <cstdint>
#include <optional>

#include "calmhand/engine-host-core/engine.hpp"

namespace calmhand::host {

struct SteadinessStats {
  using Vec = engine::Point;  // pixels, or pixels per second

  std::optional<Vec> prev_raw;
  std::optional<Vec> prev_filtered;
  std::optional<Vec> raw_slow_1;
  std::optional<Vec> filtered_slow_1;
  std::optional<Vec> raw_slow_2;
  std::optional<Vec> filtered_slow_2;
  std::optional<std::uint64_t> last_sample_ms;  // host clock, ms
  double raw_tremor_energy = 0.0;
  double filtered_tremor_energy = 0.0;
  double raw_intent_energy = 0.0;
  double filtered_intent_energy = 0.0;
  double coeff_dt = 0.0;  // the interval alpha and decay belong to; 0 none
  double alpha = 0.0;
  double decay = 0.0;
  std::uint32_t samples = 0;         // saturating: samples that had a previous one
  std::uint32_t energy_updates = 0;  // saturating

  // Every optional absent, every number 0.
  void clear() noexcept { *this = SteadinessStats{}; }

  friend bool operator==(const SteadinessStats&, const SteadinessStats&) = default;
};

// Samples needed before the energies start to move (the 81st with a
// previous sample is the first to update them).
inline constexpr std::uint32_t kSteadinessWarmupSamples = 80;

// One sample: raw position r, the engine's output f, the interval dt in
// seconds. Non-finite inputs leave the statistics untouched. Never allocates;
// exp is evaluated only when the interval changes by more than 1 µs.
void update_steadiness(SteadinessStats& stats, engine::Point r, engine::Point f, double dt) noexcept;

}  // namespace calmhand::host
