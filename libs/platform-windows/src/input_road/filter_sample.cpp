/*
 * Runs one raw mouse position through the engine step and returns the result in 0 to 65535 units
 * of the desktop. On the way it updates the steadiness statistics and may hand a spaced-out trace
 * sample to an observer. A nullopt result tells the caller that the sample can't be used.
 */
#include "calmhand/platform-windows/filter_sample.hpp"

#include <algorithm>
#include <cmath>

#include "calmhand/platform-windows/control.hpp"
#include "calmhand/platform-windows/geometry.hpp"
#include "calmhand/platform-windows/win_api.hpp"

namespace calmhand::host {
namespace {

constexpr std::uint64_t kNoSample = ~std::uint64_t{0};

// False means that the observer threw; tracing switched off, a slot not yet due or a missing
// observer all count as success.
bool send_trace_sample(const FilterInput& in, engine::Point f, const TraceRoute& trace) {
  HostControl& control = *trace.control;
  if (control.sample_trace_enabled.load() == 0) return true;
  const TraceSample sample{
      .t_ms = unix_ms_from_file_time(trace.api->system_time_file_time()),
      .raw_x = in.raw.x,
      .raw_y = in.raw.y,
      .filtered_x = f.x,
      .filtered_y = f.y,
      .flags = static_cast<std::uint8_t>(in.flags & 0xFFu),
  };
  // Checked again because tracing may have been switched off while the sample was being built.
  if (control.sample_trace_enabled.load() == 0) return true;
  if (!claim_trace_slot(control, sample.t_ms)) return true;
  if (HostObserver* observer = control.observer()) {
    try {
      observer->on_trace_sample(sample);
    } catch (...) {
      return false;
    }
  }
  return true;
}

}  // namespace

// The swap lets one of several competing callers take a due slot. A time earlier than the last
// sample counts as 0 ms elapsed.
bool claim_trace_slot(HostControl& control, std::uint64_t t_ms) noexcept {
  std::uint64_t last = control.last_trace_sample_ms.load();
  for (;;) {
    const bool due = last == kNoSample || (t_ms > last ? t_ms - last : 0) >= kTraceSpacingMs;
    if (!due) return false;
    // A failed swap reloads `last` with the value found; look again.
    if (control.last_trace_sample_ms.compare_exchange_weak(last, t_ms)) return true;
  }
}

std::optional<engine::Point> filter_sample(const FilterInput& in, engine::TremorEngine* engine, EngineStepFn step,
                                           SteadinessStats& stats, const DesktopGeometry& geometry,
                                           const TraceRoute& trace) {
  const engine::Point f = step(engine, in.raw.x, in.raw.y, in.dt, in.flags);
  stats.last_sample_ms = in.now_us / 1000;
  update_steadiness(stats, in.raw, f, in.dt);
  if (trace.control != nullptr && trace.api != nullptr && !send_trace_sample(in, f, trace)) return std::nullopt;

  const auto nx = normalise_output(f.x, geometry.origin.x, geometry.size.x);
  const auto ny = normalise_output(f.y, geometry.origin.y, geometry.size.y);
  // Not-a-number on either axis rejects the whole point; infinities are clamped to an edge
  // instead.
  if (!nx || !ny) return std::nullopt;
  return engine::Point{*nx, *ny};
}

}  // namespace calmhand::host
