#include "calmhand/desktop/feedback_outbox.hpp"

#include <algorithm>

#include "calmhand/desktop/backoff.hpp"
#include "calmhand/desktop/outbox_orders.hpp"
#include "calmhand/support/atomic_write.hpp"

namespace calmhand::desktop {

namespace {

// File names as the platform's file system compares them: Windows ignores
// case, so a name that differs from the record's own only in the case of
// its hex digits is the record's own file there.
bool same_file_name(std::string_view a, std::string_view b) {
#ifdef _WIN32
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
#else
  return a == b;
#endif
}

// A record found under a name that is not its id's. Records are addressed
// by their id, so left there it would be posted on every pass and never
// removed: a copy beside the record's own file is deleted; a record whose
// own file is missing is moved there. True when the record now sits under
// its own name.
bool settle_stray(Outbox& outbox, const std::filesystem::path& listed, const std::filesystem::path& own) {
  Files& files = outbox.files();
  const std::string name = listed.filename().string();
  auto existing = files.info(own);
  if (existing) {
    auto removed = remove_file_if_present(files, listed);
    outbox.report("feedback outbox removed a copy of a record: " + name +
                  (removed ? std::string() : " (" + removed.error().text() + ")"));
    return false;
  }
  if (!existing.error().is(ErrorKind::not_found)) return false;  // unknown: left for a later load
  auto moved = files.replace(listed, own);
  outbox.report("feedback outbox moved a record to the name of its id: " + name +
                (moved ? std::string() : " (" + moved.error().text() + ")"));
  return moved.has_value();
}

}  // namespace

std::shared_ptr<Outbox> make_feedback_outbox(Files& files, std::filesystem::path dir, DiagSink diag) {
  return std::make_shared<Outbox>(files, std::move(dir), std::string(kFeedbackRecordPrefix), OutboxLimits{},
                                  std::move(diag));
}

Result<std::vector<std::filesystem::path>> list_feedback_files(const Outbox& outbox) {
  return list_outbox_files(outbox.files(), outbox.dir(), kFeedbackRecordPrefix);
}

Result<std::vector<FeedbackOutboxRecord>> load_feedback_records(Outbox& outbox) {
  auto paths = list_feedback_files(outbox);
  if (!paths) return fail(paths.error());
  std::vector<FeedbackOutboxRecord> records;
  for (const auto& path : *paths) {
    auto bytes = outbox.files().read(path);
    if (!bytes) continue;  // locked or no access: it stays and may be readable later
    auto record = parse_feedback_record(to_text(*bytes));
    if (!record) {
      // A damaged record can never be delivered; it is removed, never repaired.
      (void)remove_file_if_present(outbox.files(), path);
      continue;
    }
    const auto own = outbox.record_path(record->event.client_feedback_id);
    if (!same_file_name(path.filename().string(), own.filename().string()) && !settle_stray(outbox, path, own)) {
      continue;
    }
    records.push_back(std::move(*record));
  }
  std::stable_sort(records.begin(), records.end(), LoadOrder{});
  return records;
}

Result<PruneReport> prune_feedback_outbox(Outbox& outbox, std::uint64_t now_ms) {
  return prune_outbox_with(outbox, now_ms, [&outbox]() -> Result<std::vector<PruneCandidate>> {
    auto records = load_feedback_records(outbox);
    if (!records) return fail(records.error());
    std::vector<PruneCandidate> candidates;
    candidates.reserve(records->size());
    for (const auto& r : *records) candidates.push_back({r.event.client_feedback_id, r.created_at_ms, r.retention});
    return candidates;
  });
}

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
  DeliveryPassReport report;
  std::vector<FeedbackOutboxRecord> records;
  {
    auto guard = outbox.lock().lock();  // an abandoned lock is used all the same
    auto pruned = prune_feedback_outbox(outbox, now_ms);
    if (!pruned) return fail(pruned.error());
    auto loaded = load_feedback_records(outbox);
    if (!loaded) return fail(loaded.error());
    if (loaded->empty()) {
      outbox.pending.store(false);
      report.empty = true;
      return report;
    }
    records = std::move(*loaded);
  }
  std::stable_sort(records.begin(), records.end(), DeliveryOrder{});

  for (const auto& record : records) {
    if (record.next_attempt_ms > now_ms) continue;
    ++report.attempted;
    const UploadOutcome outcome = upload_feedback_event(http, endpoint, record.event, timeout);
    switch (outcome) {
      case UploadOutcome::delivered: ++report.delivered; break;
      case UploadOutcome::rejected: ++report.rejected; break;
      case UploadOutcome::retry: ++report.retried; break;
    }
    // The outcome applies to the record as loaded: if a prune of a
    // submission deleted its file meanwhile, a retry writes it again and a
    // removal finds nothing, which counts as done.
    auto guard = outbox.lock().lock();
    const auto path = outbox.record_path(record.event.client_feedback_id);
    auto applied = outcome == UploadOutcome::retry
                       ? write_feedback_record(outbox.files(), path, rescheduled_feedback(record, now_ms))
                       : remove_file_if_present(outbox.files(), path);
    if (!applied) return fail(applied.error());
  }

  auto guard = outbox.lock().lock();
  auto pruned = prune_feedback_outbox(outbox, now_ms);
  if (!pruned) return fail(pruned.error());
  auto left = list_feedback_files(outbox);
  if (!left) return fail(left.error());
  outbox.pending.store(!left->empty());
  return report;
}

void flush_feedback_outbox(const FeedbackFlushJob& job) {
  if (job.outbox && job.endpoint) {
    const Clock& clock = job.clock != nullptr ? *job.clock : real_clock();
    HttpsClient& http = job.http != nullptr ? *job.http : process_https_client();
    const std::uint64_t now_ms = clock.unix_ms();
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
  if (job.running) job.running->store(false);
}

}  // namespace calmhand::desktop
