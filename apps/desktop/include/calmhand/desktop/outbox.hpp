#pragma once
// A durable delivery queue kept as one JSON file per record in a folder of
// its own. Every change is followed by a prune that bounds the folder by
// age, record count and bytes on disk. One lock per outbox serialises all
// file work on its folder; it is never held during a network request.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "calmhand/desktop/app_diag.hpp"
#include "calmhand/desktop/health_event.hpp"
#include "calmhand/desktop/outbox_orders.hpp"
#include "calmhand/desktop/retention.hpp"
#include "calmhand/support/files.hpp"
#include "calmhand/support/guarded.hpp"
#include "calmhand/support/result.hpp"
#include "calmhand/support/uuid.hpp"

namespace calmhand::desktop {

inline constexpr std::string_view kHealthOutboxFolder = "telemetry-outbox";
inline constexpr std::string_view kHealthRecordPrefix = "event-";

struct OutboxLimits {
  std::uint64_t max_age_ms = 604'800'000;  // 7 days
  std::uint64_t max_records = 200;
  std::uint64_t max_bytes = 5'242'880;  // 5 MiB
};

class Outbox {
 public:
  // `diag` receives the outbox's own background reports (see prune_outbox).
  Outbox(Files& files, std::filesystem::path dir, std::string file_prefix = std::string(kHealthRecordPrefix),
         OutboxLimits limits = {}, DiagSink diag = app_diag_sink());

  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  Files& files() const { return *files_; }
  const std::filesystem::path& dir() const { return dir_; }
  const std::string& file_prefix() const { return prefix_; }
  const OutboxLimits& limits() const { return limits_; }

  // The file of a record, always built from the payload's parsed id.
  std::filesystem::path record_path(const Uuid& id) const;

  // Held for every file operation on the folder. A lock abandoned by a
  // failed holder is used as if intact.
  Guarded<std::monostate>& lock() { return lock_; }

  // True when records may be waiting; read without the lock.
  std::atomic<bool> pending{true};

  void report(std::string_view message) const;
  // True only the first time: the prune reports a stop once per outbox.
  bool first_unreadable_stop() { return !unreadable_stop_reported_.exchange(true); }

 private:
  Files* files_;
  std::filesystem::path dir_;
  std::string prefix_;
  OutboxLimits limits_;
  DiagSink diag_;
  Guarded<std::monostate> lock_;
  std::atomic<bool> unreadable_stop_reported_{false};
};

struct OutboxRecord {
  HealthEventV1 event;
  std::uint64_t created_at_ms = 0;
  std::uint32_t attempt_count = 0;
  std::uint64_t next_attempt_ms = 0;
  Retention retention = Retention::normal;

  friend bool operator==(const OutboxRecord&, const OutboxRecord&) = default;
};

// Compact JSON: event, created_at_ms, attempt_count, next_attempt_ms, retention.
std::string outbox_record_json(const OutboxRecord& record);
// Strict: all five keys, no repeats, numbers within their widths.
Result<OutboxRecord> parse_outbox_record(std::string_view text);

Result<void> write_outbox_record(Files& files, const std::filesystem::path& path, const OutboxRecord& record);

// The caller holds the lock for the three below.

// Record files (name valid Unicode, starting with the prefix, ending in
// ".json") in byte order of their names.
Result<std::vector<std::filesystem::path>> list_outbox_files(Files& files, const std::filesystem::path& dir,
                                                             std::string_view prefix);
Result<std::vector<std::filesystem::path>> list_outbox_files(const Outbox& outbox);

// Readable records in load order. Unreadable files are skipped and kept;
// files that do not parse are deleted (the deletion's outcome is ignored).
Result<std::vector<OutboxRecord>> load_outbox_records(const Outbox& outbox);

// What a prune did, for callers that want to know.
struct PruneReport {
  std::size_t deleted_for_age = 0;
  std::size_t deleted_for_limits = 0;
  // The byte limit was left exceeded because unreadable files alone fill it.
  bool stopped_for_unreadable_bytes = false;
};

// What the prune needs of a record, whatever its payload.
struct PruneCandidate {
  Uuid id;
  std::uint64_t created_at_ms = 0;
  Retention retention = Retention::normal;
};

// Deletes records older than max_age_ms, then, while a limit is exceeded,
// records in prune order. Unreadable files count towards the bytes but are
// never deleted; when they alone fill the byte budget, deleting readable
// records cannot help, so the byte limit deletes nothing more (reported
// once per outbox).
Result<PruneReport> prune_outbox(Outbox& outbox, std::uint64_t now_ms);

// The same rules for an outbox of another payload, given its loader.
Result<PruneReport> prune_outbox_with(Outbox& outbox, std::uint64_t now_ms,
                                      const std::function<Result<std::vector<PruneCandidate>>()>& load);

// The outcome of a successful enqueue call.
struct EnqueueReport {
  // false: a record of that event id was already there, nothing written.
  bool written = false;
  // The record was written (and `pending` set) but the prune after it
  // failed: the record is on disk, the error is for the diagnostic log.
  std::optional<Error> prune_error;
};

// Queues the event (idempotent by its clientEventId). An error means the
// record was not written.
Result<EnqueueReport> enqueue_outbox_event(Outbox& outbox, const HealthEventV1& event, Retention retention,
                                           std::uint64_t now_ms);

}  // namespace calmhand::desktop
