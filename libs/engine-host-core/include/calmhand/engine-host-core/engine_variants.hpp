#pragma once
// Builds engines with alternative behaviours of the median presets switched
// on or off, so that each form can be measured against the others.

#include <cstdint>

#include "calmhand/engine-host-core/engine.hpp"
#include "calmhand/stabilizer-core/median_variants.hpp"
#include "calmhand/stabilizer-core/motion_lead.hpp"

namespace calmhand::engine {

// snap_requires_near_output: the steady median presets (3, 5, 6) snap to the
//   raw position on tiny steps only when their previous output is already
//   within the snap distance of the input.
// rate_from_mean_interval: the sample-rate estimate of the median presets
//   (3 to 6) averages the interval and inverts it.
// snap_cross_fade: when the steady median presets (3, 5, 6) hand back the raw
//   position while their output still lags it, the offset fades out over a
//   short fixed time instead of vanishing in one event.
// velocity_interval_floor: the median presets (3 to 6) take the pointer
//   velocity over the measured interval, never less than half the interval
//   of the rate in use.
// still_fade_release: the steady median presets (3, 5, 6) bring back the
//   smoothing the stillness fade took out over the fade's length, not in one
//   event, when the hand moves off its resting point. (Measured: halves the
//   largest move away from a still hand under rough timing, but costs
//   steady_strong 1.3 dB of tremor reduction at rest at 1000 Hz; not used.)
// low_pass_follows_shut_gate: the steady median presets (3, 5, 6) restart
//   their low-pass from the median while the slow gate is shut, so that the
//   gate opening on arrival does not pull the output away from the resting
//   hand towards where it was during the reach.
// window_grows_by_newest: spectral_steady's median window takes in at most
//   the newest sample per event, so on a hand moving one way its median
//   never steps back to older positions.
// low_pass_follows_still_fade: the steady median presets pull their
//   low-pass onto the median by the share the stillness fade takes out, so
//   a hand that moves on before the bypass does not get the stale lag back.
// gate_rise_keeps_offset: when the steady median presets' slow gate opens
//   further, the low-pass moves towards the input so that the output keeps
//   its offset from the input; the gate's rise alone never moves it back.
// All false (MedianVariants{}) is the original form of both stages.
using MedianVariants = stabilizer::MedianVariants;

// What build_engine builds. The rate estimate averages the interval: a few
// 0.1 ms intervals after a stall dominate an average of 1 / dt, which made
// the stages lag two to nine times longer with 2 % such intervals. The
// velocity floor keeps rough event timing (moves delivered together, runs
// of 3 and 11 ms) from reading as tremor: without it spectral_steady stepped
// back against fast reaches by up to 260 px and the steady presets smoothed
// tremor-free reaches (see the harness's --faults comparison). The last
// three keep the median presets from stepping back against a fast reach
// (see the harness's --fast comparison).
inline constexpr MedianVariants kDefaultMedianVariants{
    .snap_requires_near_output = false,
    .rate_from_mean_interval = true,
    .snap_cross_fade = true,
    .velocity_interval_floor = true,
    .still_fade_release = false,
    .low_pass_follows_shut_gate = true,
    .window_grows_by_newest = true,
    .low_pass_follows_still_fade = true,
    .gate_rise_keeps_offset = true,
};

// offset_kept_while_held: heavy keeps adding its decaying lead offset while
//   a button is down, so a press does not move the cursor.
using LeadVariants = stabilizer::LeadVariants;

// What build_engine builds for the motion lead (heavy).
inline constexpr LeadVariants kDefaultLeadVariants{.offset_kept_while_held = true};

// build_engine with the given variants; kDefaultMedianVariants and
// kDefaultLeadVariants build exactly what build_engine builds. The One Euro
// presets ignore the median variants, the others the lead variants. Without
// lead variants the lead is built in its original form.
EnginePtr build_engine_with_variants(std::uint8_t preset_index, MedianVariants variants,
                                     LeadVariants lead_variants = {});

}  // namespace calmhand::engine
