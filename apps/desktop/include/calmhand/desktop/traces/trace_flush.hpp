#pragma once
// One trace delivery pass: uploads every due pending trace (the whole file
// in base64 inside one JSON event, POST), marks traces that fail their
// local check or that the service refuses as invalid, sends the deletion of
// every due delete_pending trace (DELETE to the same URL) and reschedules
// failed attempts with the shared backoff keyed by the trace id. The
// queue's lock is held only around single record file operations, never
// while a trace file is read, hashed, encoded or sent.
//
// Success means a 2xx answer (and, for a deletion, also 404). A 3xx is a
// failed attempt: POST and DELETE never follow redirects, so the service
// did not take the request.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "calmhand/desktop/local_state/app_diag.hpp"
#include "calmhand/desktop/traces/trace_outbox.hpp"
#include "calmhand/support/clock.hpp"
#include "calmhand/support/files.hpp"
#include "calmhand/support/https.hpp"
#include "calmhand/support/result.hpp"

namespace calmhand::desktop {

inline constexpr std::string_view kTraceConsentVersion = "explicit-cursor-trace-v1";
inline constexpr std::string_view kTraceFormat = "calmhand_trace_v1_gzip";

// What the flush starter hands to the pass's thread.
struct TraceFlushJob {
  std::shared_ptr<TraceOutbox> queue;
  std::shared_ptr<const std::string> endpoint;
  std::shared_ptr<std::atomic<bool>> running;
  std::chrono::milliseconds timeout{10'000};
  // Left empty: the process-wide client, the system clock, append_app_diag.
  HttpsClient* http = nullptr;
  const Clock* clock = nullptr;
  DiagSink diag;
};

// The body of the flush thread: one pass at one now; a failure becomes the
// line "trace outbox flush failed: <text>"; the running flag is cleared as
// the very last step, whatever happened.
void flush_trace_outbox_thread(const TraceFlushJob& job) noexcept;

// One pass. An I/O error ends it at once: records already handled keep
// their new state, later ones wait, `pending` keeps its value.
Result<void> flush_trace_outbox(TraceOutbox& queue, HttpsClient& http, std::uint64_t now_ms,
                                const std::string& endpoint, std::chrono::milliseconds timeout);

// DELETE of one record; 2xx or 404 forgets it, anything else reschedules
// it (still delete_pending).
Result<void> send_trace_deletion(TraceOutbox& queue, HttpsClient& http, const TraceDeliveryRecord& record,
                                 std::uint64_t now_ms, const std::string& endpoint, std::chrono::milliseconds timeout);

// With the lock held: re-reads the record (the given one when that fails)
// and reschedules it only while it is still pending.
Result<void> schedule_trace_retry(Files& files, const std::filesystem::path& dir, const TraceDeliveryRecord& record,
                                  std::uint64_t now_ms);

// The record after one more failed attempt at now.
TraceDeliveryRecord trace_record_after_retry(const TraceDeliveryRecord& record, std::uint64_t now_ms);

// The "trace" object of an upload.
std::string write_trace_payload(ByteView file_bytes, const TraceDeliveryRecord& record);
// The whole upload event and the deletion request, compact JSON.
std::string trace_upload_event_json(const TraceDeliveryRecord& record, ByteView file_bytes);
std::string trace_deletion_request_json(const TraceDeliveryRecord& record);

TraceDeliveryRecord clone_trace_delivery_record(const TraceDeliveryRecord& record);

}  // namespace calmhand::desktop
