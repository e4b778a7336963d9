#pragma once
// Trace delivery records: one compact JSON file per finished trace beside
// its trace file, holding what the upload needs, the delete token and the
// delivery state with its retry schedule. The TraceOutbox is the queue these
// files form: the folder, one lock over all their file work, a pending flag.
// At most 10 records; pending and invalid records expire after 7 days,
// uploaded ones then turn into deletion requests, delete_pending ones stay
// until the service confirms.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "calmhand/desktop/health/health_context.hpp"
#include "calmhand/desktop/traces/trace_store.hpp"
#include "calmhand/support/files.hpp"
#include "calmhand/support/guarded.hpp"
#include "calmhand/support/result.hpp"
#include "calmhand/support/uuid.hpp"

namespace calmhand::desktop {

inline constexpr std::size_t kTraceQueueMaxRecords = 10;
inline constexpr std::uint64_t kTraceRecordMaxAgeMs = 604'800'000;
inline constexpr std::string_view kTraceDeliverySuffix = ".delivery.json";
// A record file larger than this is damaged (records are well under 1 KiB).
inline constexpr std::uint64_t kTraceRecordFileMaxBytes = 1'048'576;
inline constexpr std::string_view kTraceDeliveryQueueFull = "trace_delivery_queue_full";

enum class TraceDeliveryState : std::uint8_t { pending = 0, uploaded = 1, delete_pending = 2, invalid = 3 };

std::string_view to_string(TraceDeliveryState state);

struct TraceDeliveryRecord {
  HealthEventContext context;
  Uuid trace_id;
  std::string delete_token;  // 32 lower-case hex digits
  std::uint64_t started_at_ms = 0;
  std::uint64_t ended_at_ms = 0;
  std::uint64_t duration_ms = 0;
  std::uint32_t sample_count = 0;
  std::uint64_t byte_size = 0;
  std::string sha256;
  std::uint64_t created_at_ms = 0;
  std::uint32_t attempt_count = 0;
  std::uint64_t next_attempt_ms = 0;
  TraceDeliveryState state = TraceDeliveryState::pending;

  friend bool operator==(const TraceDeliveryRecord&, const TraceDeliveryRecord&) = default;
};

// Compact JSON with the 13 keys in declaration order.
std::string trace_delivery_record_json(const TraceDeliveryRecord& record);
// Strict: all 13 keys, no repeats, unknown keys skipped, numbers within
// their widths, a known state name, a UUID trace id, a complete context.
Result<TraceDeliveryRecord> parse_trace_delivery_record(std::string_view text);

class TraceOutbox {
 public:
  TraceOutbox(Files& files, std::filesystem::path traces_dir) : files_(&files), traces_dir_(std::move(traces_dir)) {}
  TraceOutbox(const TraceOutbox&) = delete;
  TraceOutbox& operator=(const TraceOutbox&) = delete;

  Files& files() const { return *files_; }
  const std::filesystem::path& traces_dir() const { return traces_dir_; }
  // Held around every read, write and deletion of record files and every
  // deletion of a trace file by the delivery; used even when marked.
  Guarded<std::monostate>& lock() { return lock_; }

  // The queue may have work; read without the lock by the flush starter.
  std::atomic<bool> pending{true};

  // Traces the service accepted whose record could not be marked uploaded
  // (the write failed): a later pass of this run marks them instead of
  // sending them again. Touched only under the lock.
  std::vector<Uuid> accepted_unrecorded;

 private:
  Files* files_;
  std::filesystem::path traces_dir_;
  Guarded<std::monostate> lock_;
};

// "trace-" + hyphenated lower-case id + ".delivery.json" in the folder.
std::filesystem::path delivery_record_path(const std::filesystem::path& dir, const Uuid& trace_id);
// The trace file of a record, always from its parsed id.
std::filesystem::path trace_file_path(const std::filesystem::path& dir, const Uuid& trace_id);

// The caller holds the queue's lock for the operations below.

// A missing file is a not-found error; a parse failure an other-kind error
// with the reader's text.
Result<TraceDeliveryRecord> read_trace_delivery_record(Files& files, const std::filesystem::path& path);
Result<void> write_trace_delivery_record(Files& files, const std::filesystem::path& path,
                                         const TraceDeliveryRecord& record);
Result<void> remove_trace_file_if_present(Files& files, const std::filesystem::path& path);
// Every readable record, oldest created_at_ms first (ties in name order);
// unreadable files are skipped; unparseable, oversized and non-regular ones
// deleted; a record under another file name than its id's is dropped when
// its own file exists, else moved there.
Result<std::vector<TraceDeliveryRecord>> load_trace_delivery_records(Files& files, const std::filesystem::path& dir);
// Expires records older than 7 days by their state.
Result<void> prune_trace_outbox(Files& files, const std::filesystem::path& dir, std::uint64_t now_ms);
// Prune, then "trace_delivery_queue_full" with 10 or more records.
Result<void> check_trace_queue_room(Files& files, const std::filesystem::path& dir, std::uint64_t now_ms);

// The delete token: a random UUID version 4 as 32 lower-case hex digits.
std::string make_delete_token();

// Queues the saved trace (takes the lock). A record of that trace already
// on disk is kept as it is, token and state included.
Result<void> enqueue_trace_delivery(TraceOutbox& queue, const SavedTrace& trace, const HealthEventContext& context,
                                    std::uint64_t now_ms);

// Sets "deliveryState" of a status from the record of its "traceId" (null
// when there is none or it cannot be read). Errors, a missing queue or a
// status without an id pass unchanged. Takes the queue's lock.
TraceAnswer fill_delivery_state(TraceAnswer answer, TraceOutbox* queue);

}  // namespace calmhand::desktop
