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

#include "calmhand/desktop/health/health_event.hpp"
#include "calmhand/desktop/local_state/app_diag.hpp"
#include "calmhand/desktop/outbox/outbox_orders.hpp"
#include "calmhand/desktop/outbox/retention.hpp"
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
  // A record file larger than this is damaged: far above any record the
  // program writes, small enough that reading it under the lock is cheap.
  std::uint64_t max_record_file_bytes = 1'048'576;  // 1 MiB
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

// What became of one listed record file when it was read.
enum class OutboxFileState {
  text,        // read: the text is to be parsed
  unreadable,  // locked or no access: skipped and kept, it may be readable later
  damaged,     // too large or not a regular file: deleted
};
struct OutboxFileText {
  OutboxFileState state = OutboxFileState::unreadable;
  std::string text;
};
// Reads one listed file within the outbox's size limit; deletes it when it
// is damaged (the deletion's outcome is ignored).
OutboxFileText read_outbox_file(const Outbox& outbox, const std::filesystem::path& path);
// Deletes a file whose text does not parse (the deletion's outcome is ignored).
void drop_damaged_outbox_file(const Outbox& outbox, const std::filesystem::path& path);
// True when `path` is the file record_path(id) names. A record found under
// another name (a copy, a renamed file) is a stray: every later step
// addresses the record by its id, so a stray would be posted again on every
// pass and never pruned. drop_outbox_stray deletes it with one diagnostic
// line.
bool is_named_by(const Outbox& outbox, const std::filesystem::path& path, const Uuid& id);
void drop_outbox_stray(const Outbox& outbox, const std::filesystem::path& path);

// The shared load of every outbox, whatever its payload: lists the record
// files, reads each (see read_outbox_file), parses it with `parse`
// (Result<T>(std::string_view)), deletes files that do not parse, and
// removes strays (records whose `id_of(record)` does not name their file).
// The records come in listing order.
template <typename T, typename Parse, typename IdOf>
Result<std::vector<T>> load_outbox_files(const Outbox& outbox, Parse&& parse, IdOf&& id_of) {
  auto paths = list_outbox_files(outbox);
  if (!paths) return fail(paths.error());
  std::vector<T> records;
  for (const auto& path : *paths) {
    auto file = read_outbox_file(outbox, path);
    if (file.state != OutboxFileState::text) continue;
    Result<T> record = parse(std::string_view(file.text));
    if (!record) {
      drop_damaged_outbox_file(outbox, path);
      continue;
    }
    if (!is_named_by(outbox, path, id_of(*record))) {
      drop_outbox_stray(outbox, path);
      continue;
    }
    records.push_back(std::move(*record));
  }
  return records;
}

// Readable records in load order, through load_outbox_files.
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
