/*
 * Keeps feedback reports as files until they are delivered, by fitting the feedback record type to
 * the shared outbox code. A flush job runs one delivery pass, for which this code supplies the
 * steps: prune, load, list, send and apply the outcome. A report that should be retried is
 * rewritten with a later attempt time, and any other outcome removes its file. Failures of a pass
 * are reported as a diagnostic line, not returned to the starter of the job.
 */
#include "calmhand/desktop/feedback/feedback_outbox.hpp"

#include "outbox/outbox_pass.hpp"

#include <algorithm>

#include "calmhand/desktop/outbox/backoff.hpp"
#include "calmhand/desktop/outbox/outbox_orders.hpp"
#include "calmhand/support/atomic_write.hpp"

namespace calmhand::desktop {

std::shared_ptr<Outbox> make_feedback_outbox(Files& files, std::filesystem::path dir, DiagSink diag) {
  return std::make_shared<Outbox>(files, std::move(dir), std::string(kFeedbackRecordPrefix), OutboxLimits{},
                                  std::move(diag));
}

Result<std::vector<std::filesystem::path>> list_feedback_files(const Outbox& outbox) {
  // The prefix must be the one given to the Outbox in make_feedback_outbox, or the listing would
  // miss the records stored there.
  return list_outbox_files(outbox.files(), outbox.dir(), kFeedbackRecordPrefix);
}

Result<std::vector<FeedbackOutboxRecord>> load_feedback_records(const Outbox& outbox) {
  auto records = load_outbox_files<FeedbackOutboxRecord>(
      outbox, parse_feedback_record, [](const FeedbackOutboxRecord& r) { return r.event.client_feedback_id; });
  if (!records) return fail(records.error());
  // The sort is stable, so records that LoadOrder ranks as equal stay in the order in which they
  // were loaded.
  std::stable_sort(records->begin(), records->end(), LoadOrder{});
  return records;
}

Result<PruneReport> prune_feedback_outbox(Outbox& outbox, std::uint64_t now_ms) {
  return prune_outbox_with(outbox, now_ms, [&outbox]() -> Result<std::vector<PruneCandidate>> {
    auto records = load_feedback_records(outbox);
    if (!records) return fail(records.error());
    std::vector<PruneCandidate> candidates;
    candidates.reserve(records->size());
    // Pruning sees only the id, creation time and retention, so the content of a report has no say
    // in whether it is kept.
    for (const auto& r : *records) candidates.push_back({r.event.client_feedback_id, r.created_at_ms, r.retention});
    return candidates;
  });
}

// Works on a copy and changes only the attempt count and the next attempt time; the event keeps
// its id and therefore its file. The stored record changes only once the caller writes the result
// back.
FeedbackOutboxRecord rescheduled_feedback(const FeedbackOutboxRecord& record, std::uint64_t now_ms) {
  FeedbackOutboxRecord next = record;
  const RetryStep step = retry_step(record.attempt_count, retry_factor_of(record.event.client_feedback_id), now_ms);
  next.attempt_count = step.attempt_count;
  next.next_attempt_ms = step.next_attempt_ms;
  return next;
}

UploadOutcome upload_feedback_event(HttpsClient& http, const std::string& endpoint, const FeedbackEvent& event,
                                    std::chrono::milliseconds timeout) {
  try {
    const std::string body = feedback_event_json(event);
    return classify_response(http.post(endpoint, "application/json", as_bytes(body), {}, timeout));
  } catch (...) {
    // A report that cannot be serialised or sent is tried again later.
    return UploadOutcome::retry;
  }
}

Result<DeliveryPassReport> run_feedback_delivery_pass(Outbox& outbox, HttpsClient& http, const std::string& endpoint,
                                                      std::uint64_t now_ms, std::chrono::milliseconds timeout) {
  // Holds references to the arguments of this function, so it must not outlive the pass.
  struct Steps {
    Outbox& outbox;
    HttpsClient& http;
    const std::string& endpoint;
    std::chrono::milliseconds timeout;
    std::uint64_t now_ms;

    Result<PruneReport> prune(std::uint64_t at_ms) { return prune_feedback_outbox(outbox, at_ms); }
    Result<std::vector<FeedbackOutboxRecord>> load() { return load_feedback_records(outbox); }
    Result<std::vector<std::filesystem::path>> list() { return list_feedback_files(outbox); }
    UploadOutcome send(const FeedbackOutboxRecord& record) {
      return upload_feedback_event(http, endpoint, record.event, timeout);
    }
    Result<void> apply(const FeedbackOutboxRecord& record, UploadOutcome outcome) {
      const auto path = outbox.record_path(record.event.client_feedback_id);
      if (outcome == UploadOutcome::retry) {
        // Writes to the same path, so the record is replaced and not doubled. The delay counts
        // from the time given to the pass, not from the moment the send failed.
        return write_feedback_record(outbox.files(), path, rescheduled_feedback(record, now_ms));
      }
      // Every outcome but retry ends here, so a report that was refused for good is dropped just
      // like a delivered one.
      return remove_file_if_present(outbox.files(), path);
    }
  } steps{outbox, http, endpoint, timeout, now_ms};
  return run_outbox_pass<FeedbackOutboxRecord>(outbox, now_ms, steps);
}

void flush_feedback_outbox(const FeedbackFlushJob& job) {
  if (job.outbox && job.endpoint) {
    const Clock& clock = job.clock != nullptr ? *job.clock : real_clock();
    HttpsClient& http = job.http != nullptr ? *job.http : process_https_client();
    const std::uint64_t now_ms = clock.unix_ms();
    // Starts as a failure so that a throw which is not a std::exception still leaves a message to
    // report.
    Result<DeliveryPassReport> pass = fail(Error::other("feedback flush pass failed"));
    try {
      pass = run_feedback_delivery_pass(*job.outbox, http, *job.endpoint, now_ms, job.timeout);
    } catch (const std::exception& e) {
      pass = fail(Error::other(e.what()));
    } catch (...) {
    }
    if (!pass) {
      const std::string line = std::string(kFeedbackFlushFailed) + pass.error().text();
      if (job.diag) {
        job.diag(line);
      } else {
        job.outbox->report(line);
      }
    }
  }
  // Cleared even when there was no outbox or endpoint and nothing was sent; otherwise the flag
  // would go on showing a flush in progress. It comes last, after the failure has been reported.
  if (job.running) job.running->store(false);
}

}  // namespace calmhand::desktop
