#pragma once
// Named voluntary scenarios with fixed seeds: the inputs every filter is
// scored on. A scenario is the intended path and buttons plus its tremor.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "calmhand/synthetic-hand/tremor.hpp"
#include "calmhand/synthetic-hand/voluntary_path.hpp"

namespace calmhand::synthetic_hand {

// targets: a reach, a short pause on the target, then a click there.
// trials: target acquisitions as people make them: a reach that may stop
// half-way for a moment, falls a little short, creeps onto the target,
// pauses and clicks there.
// fast: reaches at the pace people point with a mouse: 100 to 1000 px in
// 0.15 to 0.6 s (peak speeds of 1000 to 5000 px/s), a stop, a short dwell
// and a click on the target.
enum class ScenarioKind : std::uint8_t { hover, drift, circles, reaches, clicks, drags, targets, trials, fast };

inline constexpr std::array<ScenarioKind, 9> kAllScenarios = {
    ScenarioKind::hover,  ScenarioKind::drift, ScenarioKind::circles, ScenarioKind::reaches, ScenarioKind::clicks,
    ScenarioKind::drags,  ScenarioKind::targets, ScenarioKind::trials, ScenarioKind::fast,
};
// The scenarios of the harness's main table (trials belong to the rough
// timing table, fast to the fast-reach table).
inline constexpr std::array<ScenarioKind, 7> kTableScenarios = {
    ScenarioKind::hover,  ScenarioKind::drift, ScenarioKind::circles, ScenarioKind::reaches,
    ScenarioKind::clicks, ScenarioKind::drags, ScenarioKind::targets,
};

std::string_view scenario_name(ScenarioKind kind);
std::optional<ScenarioKind> scenario_from_name(std::string_view name);

// The simulated desktop the paths stay on (a single 1920 x 1080 display).
inline constexpr double kDesktopWidth = 1920.0;
inline constexpr double kDesktopHeight = 1080.0;

struct Scenario {
  ScenarioKind kind = ScenarioKind::hover;
  std::uint64_t seed = 0;
  VoluntaryPath path{Vec2{kDesktopWidth / 2, kDesktopHeight / 2}};
  TremorParams tremor;
};

// Builds a scenario of at least `seconds` (reaches and drags finish their
// last movement). `tremor_amplitude_px` is the tremor's semi-major axis
// (1 to 6 px are the cases of interest; 0 gives no tremor); the rest of the
// tremor (frequency 4.5 to 11 Hz, ellipse, modulation) is drawn from the seed.
Scenario make_scenario(ScenarioKind kind, std::uint64_t seed, double seconds,
                       double tremor_amplitude_px);

}  // namespace calmhand::synthetic_hand
