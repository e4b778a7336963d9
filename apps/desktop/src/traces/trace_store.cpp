/*
 * Keeps at most one running capture of samples in a shared store and turns it into a file on disk.
 * A start puts an empty capture under the lock and then switches sampling on through the host's
 * atomics; offered samples are filtered into it until its time or space runs out. Writing moves
 * the capture out, encodes it and adds an entry to a short list of saved traces, oldest first,
 * which status and deletion read. The functions that take a SharedTraceStore lock it themselves;
 * write_trace_file and trace_status take the bare store, so their caller must already hold the
 * lock.
 */
#include "calmhand/desktop/traces/trace_store.hpp"

#include <algorithm>

#include "calmhand/support/atomic_write.hpp"
#include "calmhand/support/crypto.hpp"
#include "calmhand/support/json.hpp"
#include "calmhand/support/saturating.hpp"

namespace calmhand::desktop {

using support::saturating_add;
using support::saturating_sub;

std::string trace_status_json(const TraceStatus& s) {
  std::string out;
  {
    // The inner block ends the writer's life before `out` is returned, so whatever its destructor
    // appends is still in the text.
    json::ObjectWriter w(out);
    w.field("available", s.available)
        .field("unavailableReason", s.unavailable_reason)
        .field("active", s.active)
        .field("traceId", s.trace_id)
        .field("remainingMs", s.remaining_ms)
        .field("sampleCount", s.sample_count)
        .field("saved", s.saved)
        .field("byteSize", s.byte_size)
        .field("deliveryState", s.delivery_state);
  }
  return out;
}

TraceAnswer start_trace_capture(SharedTraceStore& store, host::HostControl& control, std::uint64_t now_ms) {
  TraceStatus status;
  {
    // The lock covers only the check and the insertion, so two concurrent starts cannot both
    // succeed, and it is released before the host's atomics are touched.
    auto guard = store.lock();
    if (guard.poisoned()) return tl::unexpected(std::string(poisoned_lock_text));
    if (!guard->storage_available) return tl::unexpected(std::string(kTraceStorageUnavailable));
    if (guard->capture) return tl::unexpected(std::string(kTraceAlreadyActive));
    TraceCapture capture;
    capture.trace_id = Uuid::random_v4();
    capture.started_at_ms = now_ms;
    // Room for the full count is taken here, so the push_back in offer_trace_sample, which is
    // noexcept, never has to allocate.
    capture.samples.reserve(kTraceMaxSamples);
    guard->capture = std::move(capture);
    status.trace_id = guard->capture->trace_id;
  }
  // The stamp first, so the host's next sample after the switch goes out at once.
  control.last_trace_sample_ms.store(~std::uint64_t{0}, std::memory_order_release);
  // Release order: a thread that sees this 1 through an acquire load also sees the stamp stored
  // above. The capture is already in the store by now, so the first sample finds it.
  control.sample_trace_enabled.store(1, std::memory_order_release);
  status.available = true;
  status.active = true;
  status.remaining_ms = kTraceCaptureMs;
  return status;
}

void offer_trace_sample(SharedTraceStore& store, const host::TraceSample& sample) noexcept {
  auto guard = store.lock();
  if (guard.poisoned() || !guard->capture) return;
  TraceCapture& capture = *guard->capture;
  // A sample stamped before the start counts as elapsed 0 instead of wrapping to a huge number.
  // Both times must come from the same clock.
  const std::uint64_t elapsed = saturating_sub(sample.t_ms, capture.started_at_ms);
  // A sample at exactly kTraceCaptureMs is still kept, although trace_capture_expired already
  // answers true at that value.
  if (elapsed > kTraceCaptureMs) return;
  if (capture.samples.size() >= kTraceMaxSamples) return;
  // Spacing is measured from the last kept sample, not the last offered one, so a fast stream is
  // thinned rather than shut out. The first sample has no predecessor and passes.
  if (capture.last_kept_elapsed_ms &&
      saturating_sub(elapsed, *capture.last_kept_elapsed_ms) < kTraceMinSpacingMs) {
    return;
  }
  // The cast to 16 bits keeps the value only while kTraceCaptureMs is at most 65535.
  capture.samples.push_back(CapturedSample{static_cast<std::uint16_t>(elapsed), static_cast<float>(sample.raw_x),
                                           static_cast<float>(sample.raw_y), static_cast<float>(sample.filtered_x),
                                           static_cast<float>(sample.filtered_y), sample.flags});
  capture.last_kept_elapsed_ms = elapsed;
}

// Only reports; the capture stays in the store until write_trace_file takes it.
bool trace_capture_expired(SharedTraceStore& store, std::uint64_t now_ms) noexcept {
  auto guard = store.lock();
  if (guard.poisoned() || !guard->capture) return false;
  return saturating_sub(now_ms, guard->capture->started_at_ms) >= kTraceCaptureMs;
}

// An empty optional means there was no capture, which is not an error. If encoding or writing
// fails, the samples are lost and no entry is added.
Result<std::optional<SavedTrace>> write_trace_file(TraceStore& store, std::uint64_t now_ms) {
  if (!store.capture) return std::optional<SavedTrace>{};
  // Out of the store first: it is idle from here on, and the samples go
  // with this local on every road.
  const TraceCapture capture = std::move(*store.capture);
  store.capture.reset();

  // A late call does not lengthen the trace: 500 ms past the window still gives kTraceCaptureMs,
  // and the end time below follows from this clamped value.
  const std::uint64_t duration = std::min(saturating_sub(now_ms, capture.started_at_ms), kTraceCaptureMs);
  auto bytes = encode_trace_file(static_cast<std::uint32_t>(duration), capture.samples, store.max_compressed_bytes);
  if (!bytes) return fail(bytes.error());
  const auto path = store.traces_dir / trace_file_name(capture.trace_id);
  if (auto written = write_file_atomically(*store.files, path, *bytes); !written) return fail(written.error());

  SavedTrace saved;
  saved.path = path;
  saved.sha256 = sha256_hex(*bytes);
  saved.trace_id = capture.trace_id;
  saved.started_at_ms = capture.started_at_ms;
  saved.ended_at_ms = saturating_add(capture.started_at_ms, duration);
  saved.duration_ms = duration;
  saved.byte_size = bytes->size();
  saved.sample_count = static_cast<std::uint32_t>(capture.samples.size());
  store.saved_traces.push_back(saved);
  // New entries go to the back, so the front is the oldest. The entry is dropped even if its file
  // stays, which keeps the list bounded.
  while (store.saved_traces.size() > kSavedTracesKept) {
    // A file that cannot be deleted now is caught by the next start-up.
    (void)remove_file_if_present(*store.files, store.saved_traces.front().path);
    store.saved_traces.pop_front();
  }
  return std::optional<SavedTrace>(std::move(saved));
}

TraceStatus trace_status(const TraceStore& store, std::uint64_t now_ms) {
  TraceStatus s;
  s.available = store.storage_available;
  // The reason is given only when there is nothing else to show; with a saved trace left,
  // `available` is false but the reason stays empty.
  if (!store.storage_available && !store.capture && store.saved_traces.empty()) {
    s.unavailable_reason = std::string(kTraceStorageUnavailable);
  }
  if (store.capture) {
    s.active = true;
    s.trace_id = store.capture->trace_id;
    // The inner difference is the time elapsed, the outer one the time left: 1000 ms after the
    // start gives kTraceCaptureMs - 1000, and a capture past its window gives 0 until it is
    // written.
    s.remaining_ms = saturating_sub(kTraceCaptureMs, saturating_sub(now_ms, store.capture->started_at_ms));
    s.sample_count = static_cast<std::uint32_t>(store.capture->samples.size());
  } else if (!store.saved_traces.empty()) {
    const SavedTrace& newest = store.saved_traces.back();
    s.trace_id = newest.trace_id;
    s.sample_count = newest.sample_count;
    s.saved = true;
    s.byte_size = newest.byte_size;
  }
  return s;
}

TraceAnswer delete_saved_trace(SharedTraceStore& store, std::string_view trace_id_text, std::uint64_t now_ms) {
  auto guard = store.lock();
  if (guard.poisoned()) return tl::unexpected(std::string(poisoned_lock_text));
  auto id = Uuid::parse(trace_id_text);
  if (!id) return tl::unexpected(std::string(kInvalidTraceId));
  TraceStore& s = *guard;
  // The name is built from the parsed id, not from the caller's text, and this file is removed
  // even if no entry lists it.
  const auto canonical = s.traces_dir / trace_file_name(*id);
  if (auto removed = remove_file_if_present(*s.files, canonical); !removed) return tl::unexpected(removed.error().text());
  // The scan also accepts files named with another form of the id; each
  // entry's own file goes too, or a "deleted" trace would stay on disk.
  std::optional<Error> failure;
  // After the first failure no more files are tried: only entries whose file is the canonical one,
  // already removed, still go. The others stay listed, so a later call can try them again.
  std::erase_if(s.saved_traces, [&](const SavedTrace& t) {
    if (t.trace_id != *id) return false;
    if (failure) return t.path == canonical;
    if (t.path != canonical) {
      if (auto removed = remove_file_if_present(*s.files, t.path); !removed) {
        failure = removed.error();
        return false;
      }
    }
    return true;
  });
  if (failure) return tl::unexpected(failure->text());
  return trace_status(s, now_ms);
}

}  // namespace calmhand::desktop
