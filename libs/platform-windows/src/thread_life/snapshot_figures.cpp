#include "calmhand/platform-windows/snapshot.hpp"

#include <algorithm>
#include <cmath>

namespace calmhand::host {

namespace {
constexpr std::uint64_t kMinEnergyUpdates = 80;
constexpr double kMinRawEnergy = 0.0001;
// Below this the filtered tremor is treated as gone: the drop is reported
// as a flat 40 dB rather than dividing by almost nothing.
constexpr double kVanishingFilteredEnergy = 1e-18;
constexpr double kVanishedDropDb = 40.0;
constexpr double kMaxRatio = 4.0;
constexpr double kProvesMaxResidual = 0.45;
constexpr double kProvesMinGain = 0.85;
constexpr double kProvesMaxGain = 1.2;
}  // namespace

SteadinessFigures steadiness_figures(const SteadinessEnergies& e) {
  SteadinessFigures f;
  if (e.energy_updates < kMinEnergyUpdates || !(e.raw_tremor_energy >= kMinRawEnergy) ||
      !(e.raw_intent_energy >= kMinRawEnergy)) {
    return f;
  }
  const double residual = std::clamp(e.filtered_tremor_energy / e.raw_tremor_energy, 0.0, kMaxRatio);
  const double gain = std::clamp(e.filtered_intent_energy / e.raw_intent_energy, 0.0, kMaxRatio);
  f.intent_gain = gain;
  f.tremor_drop_db = e.filtered_tremor_energy > kVanishingFilteredEnergy
                         ? 10.0 * std::log10(e.raw_tremor_energy / e.filtered_tremor_energy)
                         : kVanishedDropDb;
  f.steadiness_pct = std::clamp((1.0 - residual) * 100.0, 0.0, 100.0);
  f.proves_steadiness = residual <= kProvesMaxResidual && gain >= kProvesMinGain && gain <= kProvesMaxGain;
  return f;
}

OwnedHostSnapshot::OwnedHostSnapshot(const HostSnapshot& s) : figures(s) {
  if (s.disarmed_reason) disarmed_reason.emplace(*s.disarmed_reason);
  if (s.quit_hotkey) quit_hotkey.emplace(*s.quit_hotkey);
  if (s.pause_hotkey) pause_hotkey.emplace(*s.pause_hotkey);
  figures = view();
}

OwnedHostSnapshot& OwnedHostSnapshot::operator=(const OwnedHostSnapshot& other) {
  if (this != &other) {
    disarmed_reason = other.disarmed_reason;
    quit_hotkey = other.quit_hotkey;
    pause_hotkey = other.pause_hotkey;
    figures = other.figures;
    figures = view();
  }
  return *this;
}

HostSnapshot OwnedHostSnapshot::view() const {
  HostSnapshot s = figures;
  s.disarmed_reason = disarmed_reason ? std::optional<std::string_view>(*disarmed_reason) : std::nullopt;
  s.quit_hotkey = quit_hotkey ? std::optional<std::string_view>(*quit_hotkey) : std::nullopt;
  s.pause_hotkey = pause_hotkey ? std::optional<std::string_view>(*pause_hotkey) : std::nullopt;
  return s;
}

}  // namespace calmhand::host
