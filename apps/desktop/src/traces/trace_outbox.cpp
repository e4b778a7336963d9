/*
 * Keeps one JSON record per trace in the traces folder and uses it to track delivery from queueing
 * to deletion. A new record starts as pending; the flush moves it on to uploaded or invalid, and
 * pruning turns an old uploaded record into a deletion request. Records are found by the trace id
 * in their file names, and loading repairs the folder where name and content disagree. The
 * functions that take a Files object do not lock, while enqueue_trace_delivery and
 * fill_delivery_state take the queue lock themselves.
 */
#include "calmhand/desktop/traces/trace_outbox.hpp"

#include <algorithm>

#include "calmhand/desktop/outbox/outbox_orders.hpp"
#include "calmhand/support/atomic_write.hpp"
#include "calmhand/support/json.hpp"
#include "calmhand/support/saturating.hpp"

namespace calmhand::desktop {

// These words are stored in the record files and compared by read_state. Changing one makes
// existing records with that state unreadable, and load_trace_delivery_records deletes records it
// cannot parse.
std::string_view to_string(TraceDeliveryState state) {
  switch (state) {
    case TraceDeliveryState::pending:
      return "pending";
    case TraceDeliveryState::uploaded:
      return "uploaded";
    case TraceDeliveryState::delete_pending:
      return "delete_pending";
    case TraceDeliveryState::invalid:
      return "invalid";
  }
  return "pending";
}

namespace {

Result<void> read_state(const json::Node& node, TraceDeliveryState& out) {
  if (node.type != json::Node::Type::string) return fail(json::invalid_type(node, "enum TraceDeliveryState"));
  for (auto s : {TraceDeliveryState::pending, TraceDeliveryState::uploaded, TraceDeliveryState::delete_pending,
                 TraceDeliveryState::invalid}) {
    if (node.string == to_string(s)) {
      out = s;
      return {};
    }
  }
  return fail(json::unknown_variant(node.string, {"pending", "uploaded", "delete_pending", "invalid"}));
}

// The reader names a wrong value by quoting it ("invalid type: string
// \"...\", expected u64"); a record's text must not reach the page that
// way, so the quoted part goes and the reason and what was expected stay.
// Missing and duplicate fields quote only the record's own key names.
std::string without_quoted_content(const std::string& text) {
  // These messages pass whole, although they contain a quote character that would otherwise cut
  // them short.
  if (text.starts_with("missing field `") || text.starts_with("duplicate field `")) return text;
  const auto quote = text.find_first_of("`\"'");
  if (quote == std::string::npos) return text;
  // For the type error quoted above, the head is cut at the first quote and trimmed to "invalid
  // type: string"; with the tail added, the result is "invalid type: string, expected u64".
  std::string head = text.substr(0, quote);
  while (!head.empty() && (head.back() == ' ' || head.back() == ':')) head.pop_back();
  // Searching from the end finds the reader's own phrase even when the quoted value contains the
  // same words.
  const auto expected = text.rfind(", expected ");
  if (expected != std::string::npos && expected > quote) head += text.substr(expected);
  return head;
}

bool ends_with(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

}  // namespace

std::string trace_delivery_record_json(const TraceDeliveryRecord& r) {
  std::string out;
  {
    json::ObjectWriter w(out);
    (void)write_context_field(w, r.context);
    w.field("trace_id", r.trace_id)
        .field("delete_token", r.delete_token)
        .field("started_at_ms", r.started_at_ms)
        .field("ended_at_ms", r.ended_at_ms)
        .field("duration_ms", r.duration_ms)
        .field("sample_count", r.sample_count)
        .field("byte_size", r.byte_size)
        .field("sha256", r.sha256)
        .field("created_at_ms", r.created_at_ms)
        .field("attempt_count", r.attempt_count)
        .field("next_attempt_ms", r.next_attempt_ms)
        .field("state", to_string(r.state));
  }
  return out;
}

// The field names have to match those written by trace_delivery_record_json. Adding a required
// field here makes records already on disk fail to parse, and the loader removes such files.
Result<TraceDeliveryRecord> parse_trace_delivery_record(std::string_view text) {
  TraceDeliveryRecord r;
  auto ok = json::parse_object(
      text, "struct TraceDeliveryRecord",
      {
          json::custom("context", true,
                       [&r](const json::Node& n) -> Result<void> {
                         auto context = read_health_event_context(n);
                         if (!context) return fail(context.error());
                         r.context = std::move(*context);
                         return {};
                       }),
          json::required("trace_id", r.trace_id),
          json::required("delete_token", r.delete_token),
          json::required("started_at_ms", r.started_at_ms),
          json::required("ended_at_ms", r.ended_at_ms),
          json::required("duration_ms", r.duration_ms),
          json::required("sample_count", r.sample_count),
          json::required("byte_size", r.byte_size),
          json::required("sha256", r.sha256),
          json::required("created_at_ms", r.created_at_ms),
          json::required("attempt_count", r.attempt_count),
          json::required("next_attempt_ms", r.next_attempt_ms),
          json::custom("state", true, [&r](const json::Node& n) { return read_state(n, r.state); }),
      });
  if (!ok) return fail(ok.error());
  return r;
}

// Shares the prefix and id with trace_file_path and differs only in the suffix, so either file of
// a pair can be found from the trace id alone.
std::filesystem::path delivery_record_path(const std::filesystem::path& dir, const Uuid& trace_id) {
  std::string name(kTraceFilePrefix);
  name += trace_id.to_string();
  name += kTraceDeliverySuffix;
  return dir / name;
}

std::filesystem::path trace_file_path(const std::filesystem::path& dir, const Uuid& trace_id) {
  return dir / trace_file_name(trace_id);
}

Result<TraceDeliveryRecord> read_trace_delivery_record(Files& files, const std::filesystem::path& path) {
  auto info = files.info(path);
  if (!info) return fail(info.error());
  // Checked before reading, so that an oversized file is not pulled into memory.
  if (!info->is_file || info->size > kTraceRecordFileMaxBytes) {
    return fail(Error::other("trace delivery record is not a regular file of record size"));
  }
  auto bytes = files.read(path);
  if (!bytes) return fail(bytes.error());
  auto record = parse_trace_delivery_record(to_text(*bytes));
  // The reader's text names the problem, never the file's content.
  if (!record) return fail(Error::other(without_quoted_content(record.error().text())));
  return record;
}

Result<void> write_trace_delivery_record(Files& files, const std::filesystem::path& path,
                                         const TraceDeliveryRecord& record) {
  return write_file_atomically(files, path, trace_delivery_record_json(record));
}

Result<void> remove_trace_file_if_present(Files& files, const std::filesystem::path& path) {
  return remove_file_if_present(files, path);
}

// Reading the folder also changes it: damaged records are deleted and misnamed ones are moved or
// dropped. Callers that share the folder with a running queue should therefore hold its lock.
Result<std::vector<TraceDeliveryRecord>> load_trace_delivery_records(Files& files, const std::filesystem::path& dir) {
  auto listing = files.list(dir);
  if (!listing) return fail(listing.error());
  std::vector<FolderEntry> entries;
  for (auto& entry : *listing) {
    if (entry.valid_utf8 && entry.name.starts_with(kTraceFilePrefix) && ends_with(entry.name, kTraceDeliverySuffix)) {
      entries.push_back(std::move(entry));
    }
  }
  // A fixed listing order, so that equal creation times load the same way
  // on every platform.
  std::sort(entries.begin(), entries.end(), [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
  std::vector<TraceDeliveryRecord> records;
  for (const auto& entry : entries) {
    // Like the other outboxes: a file that is not a regular file, or far
    // larger than any record, is damaged and goes without being read.
    auto info = files.info(entry.path);
    // A file that cannot be examined or read is skipped but kept, since the failure says nothing
    // about its content and a later load may succeed. Only content that was read and did not parse
    // is removed.
    if (!info) continue;
    if (!info->is_file || info->size > kTraceRecordFileMaxBytes) {
      (void)remove_file_if_present(files, entry.path);
      continue;
    }
    auto bytes = files.read(entry.path);
    if (!bytes) continue;
    auto record = parse_trace_delivery_record(to_text(*bytes));
    if (!record) {
      (void)remove_file_if_present(files, entry.path);
      continue;
    }
    const auto canonical = delivery_record_path(dir, record->trace_id);
    if (entry.path.filename() != canonical.filename()) {
      // A record under another name (a copy, a renamed file): every later
      // step addresses it by its id, so left as it is it would be sent again
      // on every pass and never forgotten. A copy of a record that exists
      // goes; a lone one moves to its own name, so that a deletion it asks
      // for is not lost.
      auto own = files.read(canonical);
      // With two copies and no file under the proper name, the first copy is moved there; the
      // second then finds that record and is deleted.
      if (own && parse_trace_delivery_record(to_text(*own))) {
        (void)remove_file_if_present(files, entry.path);
        continue;
      }
      // The misnamed file is removed only after the record has been written under its own name, so
      // a failed write loses nothing. The record joins this load either way.
      if (write_trace_delivery_record(files, canonical, *record)) (void)remove_file_if_present(files, entry.path);
    }
    // One record per trace, whichever of its files came first.
    const bool seen = std::any_of(records.begin(), records.end(),
                                  [&](const TraceDeliveryRecord& r) { return r.trace_id == record->trace_id; });
    if (seen) continue;
    records.push_back(std::move(*record));
  }
  // The stable sort leaves records that compare equal in the name order set above.
  stable_sort_in(records, TraceDeliveryOrder{});
  return records;
}

// Stops at the first file operation that fails. Records already handled stay handled, and the next
// call takes up the rest.
Result<void> prune_trace_outbox(Files& files, const std::filesystem::path& dir, std::uint64_t now_ms) {
  auto records = load_trace_delivery_records(files, dir);
  if (!records) return fail(records.error());
  for (const auto& record : *records) {
    // If the clock was set back and created_at_ms lies in the future, the age becomes 0 instead of
    // a huge number, and the record is kept. A record of exactly the maximum age is kept too.
    if (support::saturating_sub(now_ms, record.created_at_ms) <= kTraceRecordMaxAgeMs) continue;
    switch (record.state) {
      case TraceDeliveryState::pending:
      case TraceDeliveryState::invalid: {
        // The trace file goes before its record. In the other order, a failure in between would
        // leave a trace file with no record pointing to it.
        if (auto r = remove_trace_file_if_present(files, trace_file_path(dir, record.trace_id)); !r) return r;
        if (auto r = remove_trace_file_if_present(files, delivery_record_path(dir, record.trace_id)); !r) return r;
        break;
      }
      case TraceDeliveryState::uploaded: {
        if (auto r = remove_trace_file_if_present(files, trace_file_path(dir, record.trace_id)); !r) return r;
        TraceDeliveryRecord next = record;
        // The service still holds this trace, so the record has to survive: its id and delete
        // token are what the deletion request is made of. The new time makes it due at once.
        next.state = TraceDeliveryState::delete_pending;
        next.attempt_count = 0;
        next.next_attempt_ms = now_ms;
        if (auto r = write_trace_delivery_record(files, delivery_record_path(dir, record.trace_id), next); !r) return r;
        break;
      }
      // Age does not end a deletion; its record stays until the service confirms.
      case TraceDeliveryState::delete_pending:
        break;
    }
  }
  return {};
}

// Pruning comes first so that expired records do not use up places. The count covers all states,
// so uploaded records and waiting deletions also take room.
Result<void> check_trace_queue_room(Files& files, const std::filesystem::path& dir, std::uint64_t now_ms) {
  if (auto pruned = prune_trace_outbox(files, dir, now_ms); !pruned) return pruned;
  auto records = load_trace_delivery_records(files, dir);
  if (!records) return fail(records.error());
  if (records->size() >= kTraceQueueMaxRecords) return fail(Error::other(std::string(kTraceDeliveryQueueFull)));
  return {};
}

// A UUID prints as 36 characters, 4 of them hyphens, which leaves the 32 hexadecimal digits
// reserved for.
std::string make_delete_token() {
  const std::string hyphenated = Uuid::random_v4().to_string();
  std::string token;
  token.reserve(32);
  for (char c : hyphenated) {
    if (c != '-') token.push_back(c);
  }
  return token;
}

Result<void> enqueue_trace_delivery(TraceOutbox& queue, const SavedTrace& trace, const HealthEventContext& context,
                                    std::uint64_t now_ms) {
  auto guard = queue.lock().lock();
  Files& files = queue.files();
  const auto path = delivery_record_path(queue.traces_dir(), trace.trace_id);
  // A second call for the same trace changes nothing. Writing a fresh record would replace the
  // delete token the service may already know and start the delivery over.
  if (files.info(path)) return {};
  if (auto room = check_trace_queue_room(files, queue.traces_dir(), now_ms); !room) return room;
  TraceDeliveryRecord record;
  record.context = context;
  record.trace_id = trace.trace_id;
  record.delete_token = make_delete_token();
  record.started_at_ms = trace.started_at_ms;
  record.ended_at_ms = trace.ended_at_ms;
  record.duration_ms = trace.duration_ms;
  record.sample_count = trace.sample_count;
  record.byte_size = trace.byte_size;
  record.sha256 = trace.sha256;
  record.created_at_ms = now_ms;
  record.attempt_count = 0;
  record.next_attempt_ms = now_ms;
  record.state = TraceDeliveryState::pending;
  if (auto written = write_trace_delivery_record(files, path, record); !written) return written;
  // Set only after the record is on disk and while the lock is still held, so a flush that sees
  // the flag can also find the record.
  queue.pending.store(true);
  return {};
}

TraceAnswer fill_delivery_state(TraceAnswer answer, TraceOutbox* queue) {
  // A failed answer, a missing queue or an answer without a trace id goes back unchanged.
  if (!answer || queue == nullptr || !answer->trace_id) return answer;
  Result<TraceDeliveryRecord> record = fail(Error::other("not read"));
  {
    auto guard = queue->lock().lock();
    record = read_trace_delivery_record(queue->files(), delivery_record_path(queue->traces_dir(), *answer->trace_id));
  }
  if (record) {
    answer->delivery_state = std::string(to_string(record->state));
  } else {
    // A missing or unreadable record clears the state, so the answer does not carry an old one.
    answer->delivery_state.reset();
  }
  return answer;
}

}  // namespace calmhand::desktop
