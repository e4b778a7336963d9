#pragma once
// The cursor trace store: the running capture, the five newest saved traces
// and whether trace storage works at all. One per process, behind one
// Guarded lock; a lock marked by a failed holder makes every command answer
// the poisoned text, drops samples and never ends the capture.
//
// Samples arrive on the status pump thread for every host sample, so the
// offer never allocates: room for 1001 samples is reserved at the start.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calmhand/desktop/traces/trace_file.hpp"
#include "calmhand/platform-windows/control.hpp"
#include "calmhand/support/files.hpp"
#include "calmhand/support/guarded.hpp"
#include "calmhand/support/result.hpp"
#include "calmhand/support/uuid.hpp"

namespace calmhand::desktop {

inline constexpr std::uint64_t kTraceCaptureMs = 10'000;
inline constexpr std::uint64_t kTraceMinSpacingMs = 10;
inline constexpr std::size_t kSavedTracesKept = 5;

inline constexpr std::string_view kTraceStorageUnavailable = "trace_storage_unavailable";
inline constexpr std::string_view kTraceAlreadyActive = "trace_already_active";
inline constexpr std::string_view kInvalidTraceId = "invalid_trace_id";

struct TraceCapture {
  Uuid trace_id;
  std::uint64_t started_at_ms = 0;
  std::vector<CapturedSample> samples;  // capacity kTraceMaxSamples from the start
  std::optional<std::uint64_t> last_kept_elapsed_ms;
};

// One finished trace whose file exists.
struct SavedTrace {
  std::filesystem::path path;
  std::string sha256;
  Uuid trace_id;
  std::uint64_t started_at_ms = 0;
  std::uint64_t ended_at_ms = 0;
  std::uint64_t duration_ms = 0;
  std::uint64_t byte_size = 0;
  std::uint32_t sample_count = 0;

  friend bool operator==(const SavedTrace&, const SavedTrace&) = default;
};

// The answer of every trace command.
struct TraceStatus {
  bool available = true;
  std::optional<std::string> unavailable_reason;
  bool active = false;
  std::optional<Uuid> trace_id;
  std::uint64_t remaining_ms = 0;
  std::uint32_t sample_count = 0;
  bool saved = false;
  std::uint64_t byte_size = 0;
  std::optional<std::string> delivery_state;

  friend bool operator==(const TraceStatus&, const TraceStatus&) = default;
};

// Compact JSON, the nine keys in their fixed order, every key present.
std::string trace_status_json(const TraceStatus& status);

// A command's answer: the status, or the error text the page receives.
using TraceAnswer = tl::expected<TraceStatus, std::string>;

struct TraceStore {
  Files* files = &real_files();
  std::filesystem::path traces_dir;
  std::optional<TraceCapture> capture;
  std::deque<SavedTrace> saved_traces;  // oldest at the front
  bool storage_available = true;
  // The writer's limit; a parameter so that tests can reach it.
  std::size_t max_compressed_bytes = kTraceMaxCompressedBytes;
};

using SharedTraceStore = Guarded<TraceStore>;

// Starts a capture, then resets the host's spacing stamp and sets the
// sample switch (in that order, after unlocking).
TraceAnswer start_trace_capture(SharedTraceStore& store, host::HostControl& control, std::uint64_t now_ms);

// Keeps the sample when the capture runs, it lies within 10 000 ms of the
// start, fewer than 1001 are kept and it is at least 10 ms after the last
// kept one. Never allocates.
void offer_trace_sample(SharedTraceStore& store, const host::TraceSample& sample) noexcept;

// True when a capture runs for 10 000 ms or more; false on a marked lock.
bool trace_capture_expired(SharedTraceStore& store, std::uint64_t now_ms) noexcept;

// The finalisation, with the store's lock held: takes the capture out (the
// store is idle afterwards whatever happens), writes its file, appends it
// to the saved traces and evicts the oldest beyond five. Nothing when no
// capture ran.
Result<std::optional<SavedTrace>> write_trace_file(TraceStore& store, std::uint64_t now_ms);

// The status from the store alone ("deliveryState" null).
TraceStatus trace_status(const TraceStore& store, std::uint64_t now_ms);

// Deletes every file of the saved trace with that id (the canonical name
// and each entry's own path) and forgets the entries; the running capture
// is never touched.
TraceAnswer delete_saved_trace(SharedTraceStore& store, std::string_view trace_id_text, std::uint64_t now_ms);

}  // namespace calmhand::desktop
