#pragma once
// The feedback outbox: the shared Outbox machinery (lock, pending flag,
// limits, prune, orders, backoff, outcome rule) over the folder
// "feedback-outbox", whose records wrap a FeedbackEvent. A delivery pass
// posts every due report, critical first, and keeps the others for later.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "calmhand/desktop/feedback/feedback_record.hpp"
#include "calmhand/desktop/local_state/app_diag.hpp"
#include "calmhand/desktop/outbox/delivery.hpp"
#include "calmhand/desktop/outbox/outbox.hpp"
#include "calmhand/support/clock.hpp"
#include "calmhand/support/files.hpp"
#include "calmhand/support/https.hpp"
#include "calmhand/support/result.hpp"

namespace calmhand::desktop {

inline constexpr std::string_view kFeedbackRecordPrefix = "feedback-";
// Reports are small but the service may be slow to take them.
inline constexpr std::chrono::milliseconds kFeedbackRequestTimeout{15'000};
inline constexpr std::string_view kFeedbackFlushFailed = "feedback outbox flush failed: ";

// An outbox on `dir` (the app data folder's "feedback-outbox", created and
// swept by the caller) with the standard limits, its pending flag set.
std::shared_ptr<Outbox> make_feedback_outbox(Files& files, std::filesystem::path dir, DiagSink diag = app_diag_sink());

// The caller holds the outbox lock for the three below.

// Record files ("feedback-*.json", valid Unicode names) in name order.
Result<std::vector<std::filesystem::path>> list_feedback_files(const Outbox& outbox);

// Readable records in load order, through the shared outbox load: a file
// that cannot be read is skipped and kept; one that does not parse, or is
// too large, is deleted; a record under a name that is not its id's (a copy
// made by a file manager, say) is deleted with one diagnostic line, since
// records are always addressed by their id and it would be posted on every
// pass.
Result<std::vector<FeedbackOutboxRecord>> load_feedback_records(const Outbox& outbox);

// Age, count and byte limits, in prune order.
Result<PruneReport> prune_feedback_outbox(Outbox& outbox, std::uint64_t now_ms);

// The record after a retry at `now_ms`, spread by its clientFeedbackId.
FeedbackOutboxRecord rescheduled_feedback(const FeedbackOutboxRecord& record, std::uint64_t now_ms);

// One POST of the event as application/json; never fails otherwise.
UploadOutcome upload_feedback_event(HttpsClient& http, const std::string& endpoint, const FeedbackEvent& event,
                                    std::chrono::milliseconds timeout);

// Prune and load, post every record due at `now_ms` (critical first, then
// oldest), apply each outcome, prune again and set `pending` from what is
// left. An I/O error ends the pass at once; records already handled keep
// their new state and `pending` keeps its value.
Result<DeliveryPassReport> run_feedback_delivery_pass(Outbox& outbox, HttpsClient& http, const std::string& endpoint,
                                                      std::uint64_t now_ms, std::chrono::milliseconds timeout);

// What one pass receives from its starter and owns until it ends.
struct FeedbackFlushJob {
  std::shared_ptr<Outbox> outbox;
  std::shared_ptr<const std::string> endpoint;
  std::shared_ptr<std::atomic<bool>> running;
  std::chrono::milliseconds timeout = kFeedbackRequestTimeout;
  // Left empty: the process-wide client and the system clocks.
  HttpsClient* http = nullptr;
  const Clock* clock = nullptr;
  DiagSink diag;  // empty: the outbox's own sink
};

// The body of a pass thread: one pass at the current time; a failure
// becomes one "feedback outbox flush failed: " line; the running flag is
// cleared as the very last step, whatever happened.
void flush_feedback_outbox(const FeedbackFlushJob& job);

}  // namespace calmhand::desktop
