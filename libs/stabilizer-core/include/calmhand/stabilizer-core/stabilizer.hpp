#pragma once
// The stabiliser families and the stage built for each. The variant index of
// FilterKind is its fixed tag: 0 OneEuro, 1 SteadyMedian, 2 SpectralMedian.

#include <cstddef>
#include <variant>

#include "calmhand/stabilizer-core/median_variants.hpp"
#include "calmhand/stabilizer-core/one_euro.hpp"
#include "calmhand/stabilizer-core/frequency_median.hpp"
#include "calmhand/stabilizer-core/steady_median.hpp"
#include "calmhand/stabilizer-core/vec2.hpp"

namespace calmhand::stabilizer {

using FilterKind = std::variant<OneEuroParams, SteadyMedianParams, SpectralMedianParams>;

inline constexpr std::size_t kOneEuroTag = 0;
inline constexpr std::size_t kSteadyMedianTag = 1;
inline constexpr std::size_t kSpectralMedianTag = 2;

// The stage of one family in its start state; alternatives in tag order.
using Stabilizer = std::variant<OneEuroFilter, SteadyMedian, SpectralMedian>;

// Builds the stage of the given family. The variants switch alternative
// behaviours of the median stages and are ignored by the One Euro family.
Stabilizer create_tremor_engine(const FilterKind& filter, MedianVariants variants = {});

// One step of whichever stage it is.
Vec2 stabilizer_step(Stabilizer& stage, Vec2 p, double dt) noexcept;
// Resets whichever stage it is (each family keeps what it keeps).
void stabilizer_reset(Stabilizer& stage) noexcept;

}  // namespace calmhand::stabilizer
