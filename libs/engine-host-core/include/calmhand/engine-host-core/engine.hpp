#pragma once
// The tremor engine as the host sees it: presets, construction, one step per
// real pointer sample, reset and drop. Only the host thread touches an engine.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace calmhand::engine {

// Carried as its index, stored and exchanged by name.
enum class Preset : std::uint8_t {
  reference = 0,
  heavy = 1,
  conservative = 2,
  steady_smoother = 3,
  spectral_steady = 4,
  steady_gentle = 5,
  steady_strong = 6,
};

inline constexpr std::size_t kPresetCount = 7;

// The seven names in index order; no other spelling is accepted anywhere.
inline constexpr std::array<std::string_view, kPresetCount> kPresetNames = {
    "reference",       "heavy",         "conservative",  "steady_smoother",
    "spectral_steady", "steady_gentle", "steady_strong",
};

// Exact, case-sensitive match against the name table.
std::optional<Preset> preset_from_name(std::string_view name);
// Index to name; an index above 6 names "reference", like build_engine.
std::string_view preset_name(std::uint8_t index);
inline std::string_view preset_name(Preset p) { return preset_name(static_cast<std::uint8_t>(p)); }

// Flag word of engine_step.
inline constexpr std::uint16_t kFlagButtonDown = 1u << 0;
inline constexpr std::uint16_t kFlagPrecision = 1u << 8;

struct Point {
  double x = 0.0;
  double y = 0.0;
  friend bool operator==(const Point&, const Point&) = default;
};

struct TremorEngine;  // defined in the engine library
struct TremorEngineDeleter {
  void operator()(TremorEngine* engine) const noexcept;
};
using EnginePtr = std::unique_ptr<TremorEngine, TremorEngineDeleter>;

// Index 0 and every index above 6 build the reference engine. The median
// presets are built with kDefaultMedianVariants (engine_variants.hpp).
EnginePtr build_engine(std::uint8_t preset_index);

// Steps once. With no engine, returns (x, y) unchanged. Never allocates.
Point engine_step(TremorEngine* engine, double x, double y, double dt, std::uint16_t flags) noexcept;
// Back to the as-built state; no engine: nothing happens.
void reset_engine(TremorEngine* engine) noexcept;
// reset_engine, then the pin position becomes (x, y).
void reset_engine_at(TremorEngine* engine, double x, double y) noexcept;
// Frees the engine with all its buffers; no engine: nothing happens.
void drop_engine(EnginePtr engine) noexcept;

}  // namespace calmhand::engine
