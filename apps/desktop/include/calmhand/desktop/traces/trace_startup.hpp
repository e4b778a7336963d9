#pragma once
// Trace storage at start-up: prepares the "traces" folder beside the
// sessions folder, keeps only the five newest trace files, rebuilds the
// saved traces from the valid ones and opens the delivery queue on the same
// folder whatever the scan found. Never fails as a whole: a folder problem
// turns trace storage or the queue off for the run with one diagnostic line.

#include <filesystem>
#include <memory>

#include "calmhand/desktop/local_state/app_diag.hpp"
#include "calmhand/desktop/traces/trace_outbox.hpp"
#include "calmhand/desktop/traces/trace_store.hpp"
#include "calmhand/support/files.hpp"
#include "calmhand/support/result.hpp"

namespace calmhand::desktop {

// "traces" in the parent of the sessions folder ("traces" inside it when it
// has no parent).
std::filesystem::path traces_dir_for(const std::filesystem::path& sessions_dir);

// The scan alone: the store for the folder, or the error that makes
// storage unavailable.
Result<TraceStore> scan_trace_storage(Files& files, const std::filesystem::path& traces_dir);

struct TraceStorage {
  std::shared_ptr<SharedTraceStore> store;  // always present
  std::shared_ptr<TraceOutbox> queue;       // absent when it could not be opened; pending set
};

// For build_app_state: the store (unavailable after a failure, with the line
// "optional trace storage unavailable: ") and the queue (absent after a
// failure, with the line "trace delivery outbox unavailable: ").
TraceStorage open_trace_storage(Files& files, const std::filesystem::path& sessions_dir, const DiagSink& diag);
// The same for the traces folder itself.
TraceStorage open_trace_storage_at(Files& files, const std::filesystem::path& traces_dir, const DiagSink& diag);

}  // namespace calmhand::desktop
