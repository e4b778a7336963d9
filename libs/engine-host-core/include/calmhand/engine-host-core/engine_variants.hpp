#pragma once
// Builds engines with alternative behaviours of the median presets switched
// on or off, so that each form can be measured against the others.

#include <cstdint>

#include "calmhand/engine-host-core/engine.hpp"
#include "calmhand/stabilizer-core/median_variants.hpp"

namespace calmhand::engine {

// snap_requires_near_output: the steady median presets (3, 5, 6) snap to the
//   raw position on tiny steps only when their previous output is already
//   within the snap distance of the input.
// rate_from_mean_interval: the sample-rate estimate of the median presets
//   (3 to 6) averages the interval and inverts it.
// snap_cross_fade: when the steady median presets (3, 5, 6) hand back the raw
//   position while their output still lags it, the offset fades out over a
//   short fixed time instead of vanishing in one event.
// All false (MedianVariants{}) is the original form of both stages.
using MedianVariants = stabilizer::MedianVariants;

// What build_engine builds. The rate estimate averages the interval: a few
// 0.1 ms intervals after a stall dominate an average of 1 / dt, which made
// the stages lag two to nine times longer with 2 % such intervals.
inline constexpr MedianVariants kDefaultMedianVariants{
    .snap_requires_near_output = false,
    .rate_from_mean_interval = true,
    .snap_cross_fade = true,
};

// build_engine with the given variants; kDefaultMedianVariants builds
// exactly what build_engine builds. The One Euro presets ignore them.
EnginePtr build_engine_with_variants(std::uint8_t preset_index, MedianVariants variants);

}  // namespace calmhand::engine
