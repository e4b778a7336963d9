#pragma once
// The engine step wrapper of the hook road: steps the tremor engine once per
// armed real move, keeps the steadiness statistics, sends a trace sample to
// the observer at most every 10 ms while the desktop records a trace, and
// gives back the steadied position in normalised coordinates, or a fault
// when the engine's output cannot be used.

#include <cstdint>
#include <optional>

#include "calmhand/engine-host-core/engine.hpp"
#include "calmhand/platform-windows/steadiness.hpp"

namespace calmhand::host {

class HostControl;
class WinApi;
struct DesktopGeometry;

// The engine's step as the hook calls it; the default is engine_step. A test
// can put in a step that fails.
using EngineStepFn = engine::Point (*)(engine::TremorEngine*, double, double, double, std::uint16_t);

// Where trace samples go, and the precise system time they are stamped with.
struct TraceRoute {
  HostControl* control = nullptr;
  WinApi* api = nullptr;
};

// Samples at least this far apart (ms) are sent.
inline constexpr std::uint64_t kTraceSpacingMs = 10;

struct FilterInput {
  engine::Point raw;         // pixels
  double dt = 0.0;           // seconds, as the engine receives it
  std::uint64_t now_us = 0;  // host clock at hook entry
  std::uint16_t flags = 0;   // engine flag word
};

// The steadied position, normalised to 0 .. 65535 per axis, or none for a
// fault (an output that is not a number, or a failure of the observer).
std::optional<engine::Point> filter_sample(const FilterInput& in, engine::TremorEngine* engine, EngineStepFn step,
                                           SteadinessStats& stats, const DesktopGeometry& geometry,
                                           const TraceRoute& trace);

// The trace part alone: claims the next sample slot if one is due at t_ms
// (all ones in the stamp means none sent yet). True when this caller won it.
bool claim_trace_slot(HostControl& control, std::uint64_t t_ms) noexcept;

}  // namespace calmhand::host
