#pragma once
// The status pump wired into start-up: the channel of 64 between the
// host's observer and the pump thread, and the pump thread's parts made
// from the handles start-up gives it.

#include <functional>

#include "calmhand/desktop/program/app_startup.hpp"
#include "calmhand/desktop/pump/status_pump.hpp"

namespace calmhand::desktop {

// The trace store's duties as the pump calls them, made from its handles
// (empty duties until the traces are wired).
using PumpTraceDutiesFactory = std::function<PumpTraceDuties(const PumpHandles& handles)>;

PumpLinkFactory status_pump_link(PumpTraceDutiesFactory trace_duties = {});

// The application state as far as the pump's handles reach (the shared
// cells, queues, flags and facilities; no texts of the run but the
// platform kind).
DesktopHost desktop_view_of(const PumpHandles& handles);

// The pump's parts from start-up's handles: shell port, shared cells, the
// three flush starters and the trace switch of the run's host control.
StatusPumpParts status_pump_parts(const PumpHandles& handles, std::shared_ptr<PumpQueueStats> stats,
                                  PumpTraceDuties traces);

}  // namespace calmhand::desktop
