#pragma once
// Builds engines with alternative behaviours of the median presets switched
// on, so that each form can be measured against the default one.

#include <cstdint>

#include "calmhand/engine-host-core/engine.hpp"
#include "calmhand/stabilizer-core/median_variants.hpp"

namespace calmhand::engine {

// snap_requires_near_output: the steady median presets (3, 5, 6) snap to the
//   raw position on tiny steps only when their previous output is already
//   within the snap distance of the input.
// rate_from_mean_interval: the sample-rate estimate of the median presets
//   (3 to 6) averages the interval and inverts it.
using MedianVariants = stabilizer::MedianVariants;

// build_engine with the given variants; both false builds exactly what
// build_engine builds. The One Euro presets ignore them.
EnginePtr build_engine_with_variants(std::uint8_t preset_index, MedianVariants variants);

}  // namespace calmhand::engine
