/*
 * Sends queued traces and deletion requests over HTTPS and brings the record on disk into line
 * with each answer. A pass prunes and loads the records under the queue lock, then handles the due
 * ones one after another. The lock is free while a request runs, so a record may change meanwhile;
 * the accepted, missing-file and retry paths therefore read it again before they act. An upload
 * overtaken by a deletion ends by sending that deletion. The queue's pending flag tells whether
 * records were left after the last complete pass.
 */
#include "calmhand/desktop/traces/trace_flush.hpp"

#include <algorithm>
#include <exception>

#include "calmhand/desktop/outbox/backoff.hpp"
#include "calmhand/desktop/outbox/delivery.hpp"
#include "calmhand/support/crypto.hpp"
#include "calmhand/support/json.hpp"

namespace calmhand::desktop {
namespace {

// An accepted upload is marked uploaded, a refused one becomes invalid and is not sent again, and
// a failed one stays pending with a later attempt time.
enum class Attempt { accepted, refused, failed };

// No response at all counts as failed. For example, 204 is accepted, 413 is refused because the
// same body would meet the same answer, and 429 or 503 is tried again later.
Attempt classify_upload(const Result<HttpResponse>& response) {
  if (!response) return Attempt::failed;
  const int status = response->status;
  if (status >= 200 && status <= 299) return Attempt::accepted;
  if (status >= 400 && status <= 499 && status != 408 && status != 429) return Attempt::refused;
  return Attempt::failed;  // 3xx (never followed), 408, 429, 5xx, anything odd
}

// A 404 means the service holds nothing under this id, so the deletion has reached its goal. This
// also ends a repeat whose first answer was lost.
bool deletion_done(const Result<HttpResponse>& response) {
  if (!response) return false;
  return (response->status >= 200 && response->status <= 299) || response->status == 404;
}

const HttpHeaders kNoHeaders{};

bool contains(const std::vector<Uuid>& ids, const Uuid& id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); }

// With the lock held, after the service accepted the upload: a record that
// meanwhile became delete_pending is returned so the caller sends its
// deletion; otherwise the record is marked uploaded.
Result<std::optional<TraceDeliveryRecord>> record_accepted_upload(TraceOutbox& queue, const TraceDeliveryRecord& loaded,
                                                                  std::uint64_t now_ms) {
  Files& files = queue.files();
  const auto path = delivery_record_path(queue.traces_dir(), loaded.trace_id);
  // The copy loaded at the start of the pass may be out of date by now, so the state on disk
  // decides.
  auto current = read_trace_delivery_record(files, path);
  if (current && current->state == TraceDeliveryState::delete_pending) {
    std::erase(queue.accepted_unrecorded, loaded.trace_id);
    return std::optional<TraceDeliveryRecord>(std::move(*current));
  }
  // If the record cannot be read, the loaded copy stands in, so that the accepted upload is still
  // written down.
  TraceDeliveryRecord next = current ? *current : loaded;
  next.state = TraceDeliveryState::uploaded;
  next.attempt_count = 0;
  next.next_attempt_ms = now_ms;
  if (auto written = write_trace_delivery_record(files, path, next); !written) {
    // The id is remembered in memory so that the next pass only marks the record and does not
    // upload the trace again. The error still goes to the caller, which ends the pass.
    if (!contains(queue.accepted_unrecorded, loaded.trace_id)) queue.accepted_unrecorded.push_back(loaded.trace_id);
    return fail(written.error());
  }
  std::erase(queue.accepted_unrecorded, loaded.trace_id);
  // An empty optional inside a successful result means the record was marked and there is no
  // deletion to send.
  return std::optional<TraceDeliveryRecord>{};
}

Result<void> upload_step(TraceOutbox& queue, HttpsClient& http, const TraceDeliveryRecord& record,
                         std::uint64_t now_ms, const std::string& endpoint, std::chrono::milliseconds timeout) {
  Files& files = queue.files();
  const auto& dir = queue.traces_dir();
  const auto record_path = delivery_record_path(dir, record.trace_id);

  // Accepted before, but its record could not be marked: mark it now
  // instead of sending the trace a second time.
  std::optional<std::optional<TraceDeliveryRecord>> marked_before;
  {
    auto guard = queue.lock().lock();
    if (contains(queue.accepted_unrecorded, record.trace_id)) {
      auto marked = record_accepted_upload(queue, record, now_ms);
      if (!marked) return fail(marked.error());
      marked_before = std::move(*marked);
    }
  }
  // The outer optional says whether the id was on the accepted list, the inner one whether a
  // deletion is now due. This runs after the guard's scope has ended because send_trace_deletion
  // makes a request and takes the same lock itself.
  if (marked_before) {
    if (*marked_before) return send_trace_deletion(queue, http, **marked_before, now_ms, endpoint, timeout);
    return {};
  }

  // A file of another length fails its check whatever it holds: it is not
  // read, so a stray giant file costs nothing.
  const auto trace_path = trace_file_path(dir, record.trace_id);
  auto info = files.info(trace_path);
  // Starting from not_found means that a file which is not there skips both branches below and
  // reaches the missing-file handling.
  Result<Bytes> bytes = fail(Error::not_found("trace file missing"));
  if (info && info->size != record.byte_size) {
    // Empty bytes carry the mismatch on to the check below: with a recorded size of 5000 and a
    // file of 6000, the comparison is 0 against 5000 and the record becomes invalid.
    bytes = Bytes{};
  } else if (info || !info.error().is(ErrorKind::not_found)) {
    bytes = files.read(trace_path);
  }
  if (!bytes) {
    // A trace that exists but cannot be read leaves its record as it is, so a later pass can try
    // again.
    if (!bytes.error().is(ErrorKind::not_found)) return fail(bytes.error());
    std::optional<TraceDeliveryRecord> deletion;
    {
      auto guard = queue.lock().lock();
      // delete_trace may have marked the record and removed the file while
      // the lock was free: its deletion must still be sent, since an earlier
      // upload may have reached the service.
      auto current = read_trace_delivery_record(files, record_path);
      if (current && current->state == TraceDeliveryState::delete_pending) {
        deletion = std::move(*current);
      } else if (auto removed = remove_trace_file_if_present(files, record_path); !removed) {
        return removed;
      }
    }
    if (deletion) return send_trace_deletion(queue, http, *deletion, now_ms, endpoint, timeout);
    return {};
  }

  // The hash is compared as well as the length, so a file altered without changing size is not
  // uploaded. An invalid record is not sent; it stays on disk until pruning removes it by age.
  if (bytes->size() != record.byte_size || sha256_hex(*bytes) != record.sha256) {
    auto guard = queue.lock().lock();
    TraceDeliveryRecord next = record;
    next.state = TraceDeliveryState::invalid;
    return write_trace_delivery_record(files, record_path, next);
  }

  const std::string body = trace_upload_event_json(record, *bytes);
  const Attempt attempt = classify_upload(http.post(endpoint, "application/json", as_bytes(body), kNoHeaders, timeout));
  switch (attempt) {
    case Attempt::accepted: {
      std::optional<TraceDeliveryRecord> deletion;
      {
        auto guard = queue.lock().lock();
        auto marked = record_accepted_upload(queue, record, now_ms);
        if (!marked) return fail(marked.error());
        deletion = std::move(*marked);
      }
      if (deletion) return send_trace_deletion(queue, http, *deletion, now_ms, endpoint, timeout);
      return {};
    }
    case Attempt::refused: {
      auto guard = queue.lock().lock();
      TraceDeliveryRecord next = record;
      next.state = TraceDeliveryState::invalid;
      return write_trace_delivery_record(files, record_path, next);
    }
    case Attempt::failed: {
      auto guard = queue.lock().lock();
      return schedule_trace_retry(files, dir, record, now_ms);
    }
  }
  return {};
}

}  // namespace

TraceDeliveryRecord clone_trace_delivery_record(const TraceDeliveryRecord& record) { return record; }

// Only the attempt count and the next time change. The state is kept, so a deletion waiting for
// another attempt is still a deletion.
TraceDeliveryRecord trace_record_after_retry(const TraceDeliveryRecord& record, std::uint64_t now_ms) {
  TraceDeliveryRecord next = record;
  const RetryStep step = retry_step(record.attempt_count, retry_factor_of(record.trace_id), now_ms);
  next.attempt_count = step.attempt_count;
  next.next_attempt_ms = step.next_attempt_ms;
  return next;
}

// The byteSize field counts the file's own bytes, not the encoded text: a 300-byte file gives 400
// base64 characters and a byteSize of 300.
std::string write_trace_payload(ByteView file_bytes, const TraceDeliveryRecord& record) {
  std::string out;
  {
    json::ObjectWriter w(out);
    w.field("format", kTraceFormat)
        .field("dataBase64", base64_encode(file_bytes))
        .field("byteSize", static_cast<std::uint64_t>(file_bytes.size()))
        .field("sha256", record.sha256)
        .field("sampleCount", record.sample_count)
        .field("durationMs", record.duration_ms);
  }
  return out;
}

// The trace id is sent as clientEventId together with the delete token, and
// trace_deletion_request_json later sends the same pair to name what is to be deleted. The trace
// payload is already JSON, so it goes in as a raw field rather than as a quoted string.
std::string trace_upload_event_json(const TraceDeliveryRecord& record, ByteView file_bytes) {
  const HealthEventContext& c = record.context;
  std::string out;
  {
    json::ObjectWriter w(out);
    w.field("schemaVersion", 1)
        .field("clientEventId", record.trace_id)
        .field("clientSessionId", c.client_session_id)
        .field("eventKind", "trace_capture")
        .field("appVersion", c.app_version)
        .field("engineVersion", c.engine_version)
        .field("platform", c.platform)
        .field("osBuild", c.os_build)
        .field("effectivePreset", c.effective_preset)
        .field("effectiveConfigHash", c.effective_config_hash)
        .field("startedAt", format_rfc3339_ms(record.started_at_ms))
        .field("endedAt", format_rfc3339_ms(record.ended_at_ms))
        .field("consentVersion", kTraceConsentVersion)
        .field("deleteToken", record.delete_token)
        .raw_field("trace", write_trace_payload(file_bytes, record));
  }
  return out;
}

std::string trace_deletion_request_json(const TraceDeliveryRecord& record) {
  std::string out;
  {
    json::ObjectWriter w(out);
    w.field("clientEventId", record.trace_id).field("deleteToken", record.delete_token);
  }
  return out;
}

// Does not take the queue lock, so the caller must hold it across the read and the write.
Result<void> schedule_trace_retry(Files& files, const std::filesystem::path& dir, const TraceDeliveryRecord& record,
                                  std::uint64_t now_ms) {
  const auto path = delivery_record_path(dir, record.trace_id);
  auto current = read_trace_delivery_record(files, path);
  const TraceDeliveryRecord& base = current ? *current : record;
  // A record that stopped being pending during the upload is left alone; otherwise a deletion
  // requested meanwhile would be pushed back by the failed upload.
  if (base.state != TraceDeliveryState::pending) return {};
  return write_trace_delivery_record(files, path, trace_record_after_retry(base, now_ms));
}

// Must be called without the queue lock, which is taken only after the request has returned.
Result<void> send_trace_deletion(TraceOutbox& queue, HttpsClient& http, const TraceDeliveryRecord& record,
                                 std::uint64_t now_ms, const std::string& endpoint, std::chrono::milliseconds timeout) {
  const std::string body = trace_deletion_request_json(record);
  const auto response = http.del_with_body(endpoint, "application/json", as_bytes(body), kNoHeaders, timeout);
  const auto path = delivery_record_path(queue.traces_dir(), record.trace_id);
  auto guard = queue.lock().lock();
  if (deletion_done(response)) {
    std::erase(queue.accepted_unrecorded, record.trace_id);
    // The record goes only after the service has confirmed. If removing it fails, it is still
    // delete_pending on disk, and the deletion is simply sent again.
    return remove_trace_file_if_present(queue.files(), path);
  }
  return write_trace_delivery_record(queue.files(), path, trace_record_after_retry(record, now_ms));
}

Result<void> flush_trace_outbox(TraceOutbox& queue, HttpsClient& http, std::uint64_t now_ms,
                                const std::string& endpoint, std::chrono::milliseconds timeout) {
  Files& files = queue.files();
  const auto& dir = queue.traces_dir();
  std::vector<TraceDeliveryRecord> records;
  {
    auto guard = queue.lock().lock();
    if (auto pruned = prune_trace_outbox(files, dir, now_ms); !pruned) return pruned;
    auto loaded = load_trace_delivery_records(files, dir);
    if (!loaded) return fail(loaded.error());
    if (loaded->empty()) {
      // Cleared under the same lock that enqueue_trace_delivery holds when it sets the flag, so a
      // trace queued at this moment is not overlooked.
      queue.pending.store(false);
      return {};
    }
    records = std::move(*loaded);
  }
  for (const auto& record : records) {
    // A record whose time equals now_ms is due. Uploaded and invalid records match neither branch
    // below and cause no request.
    if (record.next_attempt_ms > now_ms) continue;
    if (record.state == TraceDeliveryState::pending) {
      // The first failed step ends the pass: the remaining records wait for a later one, and the
      // pending flag keeps its value. A request the service did not accept is not such a failure
      // once its retry has been written.
      if (auto step = upload_step(queue, http, record, now_ms, endpoint, timeout); !step) return step;
    } else if (record.state == TraceDeliveryState::delete_pending) {
      if (auto step = send_trace_deletion(queue, http, record, now_ms, endpoint, timeout); !step) return step;
    }
  }
  auto guard = queue.lock().lock();
  auto left = load_trace_delivery_records(files, dir);
  if (!left) return fail(left.error());
  // Uploaded and invalid records count as well, so the flag stays set while they wait to age out.
  queue.pending.store(!left->empty());
  return {};
}

// Nothing may escape a noexcept function, so standard exceptions from the pass become a diagnostic
// line and whatever else is thrown ends in the outer handler. Without a queue or an endpoint, only
// the running flag is cleared.
void flush_trace_outbox_thread(const TraceFlushJob& job) noexcept {
  try {
    if (job.queue && job.endpoint) {
      const Clock& clock = job.clock != nullptr ? *job.clock : real_clock();
      HttpsClient& http = job.http != nullptr ? *job.http : process_https_client();
      Result<void> pass = fail(Error::other("trace flush pass failed"));
      try {
        pass = flush_trace_outbox(*job.queue, http, clock.unix_ms(), *job.endpoint, job.timeout);
      } catch (const std::exception& e) {
        pass = fail(Error::other(e.what()));
      }
      if (!pass) {
        const std::string line = "trace outbox flush failed: " + pass.error().text();
        if (job.diag) {
          job.diag(line);
        } else {
          append_app_diag(line);
        }
      }
    }
  } catch (...) {
    // A failing diagnostic sink must not keep the running flag set.
  }
  // Comes last and outside the try block, so the flag is cleared after a failed pass as well as a
  // good one.
  if (job.running) job.running->store(false);
}

}  // namespace calmhand::desktop
