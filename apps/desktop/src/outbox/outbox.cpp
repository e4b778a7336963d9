#include "calmhand/desktop/outbox/outbox.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "calmhand/support/atomic_write.hpp"
#include "calmhand/support/json.hpp"
#include "calmhand/support/saturating.hpp"

namespace calmhand::desktop {

namespace {

bool is_record_name(const FolderEntry& entry, std::string_view prefix) {
  if (!entry.valid_utf8) return false;
  std::string_view name = entry.name;
  constexpr std::string_view suffix = ".json";
  return name.size() >= prefix.size() + suffix.size() && name.substr(0, prefix.size()) == prefix &&
         name.substr(name.size() - suffix.size()) == suffix;
}

}  // namespace

Outbox::Outbox(Files& files, std::filesystem::path dir, std::string file_prefix, OutboxLimits limits, DiagSink diag)
    : files_(&files), dir_(std::move(dir)), prefix_(std::move(file_prefix)), limits_(limits), diag_(std::move(diag)) {}

std::filesystem::path Outbox::record_path(const Uuid& id) const { return dir_ / (prefix_ + id.to_string() + ".json"); }

void Outbox::report(std::string_view message) const {
  if (diag_) diag_(message);
}

std::string outbox_record_json(const OutboxRecord& record) {
  std::string out;
  json::ObjectWriter w(out);
  w.raw_field("event", health_event_json(record.event))
      .field("created_at_ms", record.created_at_ms)
      .field("attempt_count", record.attempt_count)
      .field("next_attempt_ms", record.next_attempt_ms);
  (void)write_retention_field(w, record.retention);
  w.close();
  return out;
}

Result<OutboxRecord> parse_outbox_record(std::string_view text) {
  OutboxRecord r;
  auto ok = json::parse_object(text, "struct OutboxRecord",
                               {
                                   json::nested("event", true, r.event, read_health_event),
                                   json::required("created_at_ms", r.created_at_ms),
                                   json::required("attempt_count", r.attempt_count),
                                   json::required("next_attempt_ms", r.next_attempt_ms),
                                   json::custom("retention", true,
                                                [&r](const json::Node& n) { return read_retention(n, r.retention); }),
                               });
  if (!ok) return fail(ok.error());
  return r;
}

Result<void> write_outbox_record(Files& files, const std::filesystem::path& path, const OutboxRecord& record) {
  return write_file_atomically(files, path, std::string_view(outbox_record_json(record)));
}

Result<std::vector<std::filesystem::path>> list_outbox_files(Files& files, const std::filesystem::path& dir,
                                                             std::string_view prefix) {
  auto entries = files.list(dir);
  if (!entries) return fail(entries.error());
  std::vector<const FolderEntry*> kept;
  for (const auto& entry : *entries) {
    if (is_record_name(entry, prefix)) kept.push_back(&entry);
  }
  // Byte order of the names, which is path order within one folder. The
  // system's own paths are kept: names are UTF-8, which a path built from
  // narrow text would not honour everywhere.
  std::sort(kept.begin(), kept.end(), [](const FolderEntry* a, const FolderEntry* b) { return a->name < b->name; });
  std::vector<std::filesystem::path> paths;
  paths.reserve(kept.size());
  for (const auto* entry : kept) paths.push_back(entry->path);
  return paths;
}

Result<std::vector<std::filesystem::path>> list_outbox_files(const Outbox& outbox) {
  return list_outbox_files(outbox.files(), outbox.dir(), outbox.file_prefix());
}

OutboxFileText read_outbox_file(const Outbox& outbox, const std::filesystem::path& path) {
  auto bytes = read_file_within(outbox.files(), path, outbox.limits().max_record_file_bytes);
  if (bytes) return {OutboxFileState::text, to_text(*bytes)};
  if (is_oversized_or_special(bytes.error())) {
    drop_damaged_outbox_file(outbox, path);
    return {OutboxFileState::damaged, {}};
  }
  return {OutboxFileState::unreadable, {}};
}

void drop_damaged_outbox_file(const Outbox& outbox, const std::filesystem::path& path) {
  // A damaged record can never be delivered; it is removed, never repaired.
  (void)remove_file_if_present(outbox.files(), path);
}

bool is_named_by(const Outbox& outbox, const std::filesystem::path& path, const Uuid& id) {
  return path.filename() == outbox.record_path(id).filename();
}

void drop_outbox_stray(const Outbox& outbox, const std::filesystem::path& path) {
  auto removed = remove_file_if_present(outbox.files(), path);
  std::string line = "outbox stray record removed: " + outbox.dir().filename().string() + "/" +
                     path.filename().string();
  if (!removed) line += ": " + removed.error().text();
  outbox.report(line);
}

Result<std::vector<OutboxRecord>> load_outbox_records(const Outbox& outbox) {
  auto records = load_outbox_files<OutboxRecord>(outbox, parse_outbox_record,
                                                 [](const OutboxRecord& r) { return r.event.client_event_id; });
  if (!records) return fail(records.error());
  std::stable_sort(records->begin(), records->end(), LoadOrder{});
  return records;
}

Result<PruneReport> prune_outbox_with(Outbox& outbox, std::uint64_t now_ms,
                                      const std::function<Result<std::vector<PruneCandidate>>()>& load) {
  Files& files = outbox.files();
  const OutboxLimits& limits = outbox.limits();
  PruneReport report;

  auto aged = load();
  if (!aged) return fail(aged.error());
  for (const auto& record : *aged) {
    const std::uint64_t age = support::saturating_sub(now_ms, record.created_at_ms);
    if (age > limits.max_age_ms) {
      auto removed = remove_file_if_present(files, outbox.record_path(record.id));
      if (!removed) return fail(removed.error());
      ++report.deleted_for_age;
    }
  }

  auto records = load();
  if (!records) return fail(records.error());
  auto listed = list_outbox_files(outbox);
  if (!listed) return fail(listed.error());

  std::uint64_t count = records->size();
  std::uint64_t total_bytes = 0;
  std::map<std::filesystem::path, std::uint64_t> listed_sizes;
  for (const auto& path : *listed) {
    auto info = files.info(path);
    if (!info) return fail(info.error());
    total_bytes = support::saturating_add(total_bytes, info->size);
    listed_sizes[path] = info->size;
  }
  if (count <= limits.max_records && total_bytes <= limits.max_bytes) return report;

  // Bytes of listed files that are no loaded record: unreadable files, which
  // the prune can never delete.
  std::uint64_t readable_bytes = 0;
  std::set<std::filesystem::path> counted;
  for (const auto& record : *records) {
    const auto path = outbox.record_path(record.id);
    auto it = listed_sizes.find(path);
    if (it != listed_sizes.end() && counted.insert(path).second) readable_bytes = support::saturating_add(readable_bytes, it->second);
  }
  const std::uint64_t unreadable_bytes = support::saturating_sub(total_bytes, readable_bytes);

  std::stable_sort(records->begin(), records->end(), PruneOrder{});
  for (const auto& record : *records) {
    const bool over_count = count > limits.max_records;
    const bool over_bytes = total_bytes > limits.max_bytes;
    if (!over_count && !over_bytes) break;
    if (!over_count && unreadable_bytes >= limits.max_bytes) {
      // Deleting every readable record would still leave the folder at or
      // over its byte limit: the queue would be emptied for nothing.
      report.stopped_for_unreadable_bytes = true;
      if (outbox.first_unreadable_stop()) {
        outbox.report("outbox prune stopped: unreadable files in " + outbox.dir().filename().string() + " hold " +
                      std::to_string(unreadable_bytes) + " bytes");
      }
      break;
    }
    const auto path = outbox.record_path(record.id);
    auto info = files.info(path);
    const std::uint64_t size = info ? info->size : 0;
    auto removed = remove_file_if_present(files, path);
    if (!removed) return fail(removed.error());
    ++report.deleted_for_limits;
    count = support::saturating_sub(count, 1);
    total_bytes = support::saturating_sub(total_bytes, size);
  }
  return report;
}

Result<PruneReport> prune_outbox(Outbox& outbox, std::uint64_t now_ms) {
  return prune_outbox_with(outbox, now_ms, [&outbox]() -> Result<std::vector<PruneCandidate>> {
    auto records = load_outbox_records(outbox);
    if (!records) return fail(records.error());
    std::vector<PruneCandidate> candidates;
    candidates.reserve(records->size());
    for (const auto& r : *records) candidates.push_back({r.event.client_event_id, r.created_at_ms, r.retention});
    return candidates;
  });
}

Result<EnqueueReport> enqueue_outbox_event(Outbox& outbox, const HealthEventV1& event, Retention retention,
                                           std::uint64_t now_ms) {
  auto guard = outbox.lock().lock();  // an abandoned lock is used all the same
  const auto path = outbox.record_path(event.client_event_id);
  // Idempotent by event id: anything at that path means already queued.
  if (outbox.files().info(path)) return EnqueueReport{false, std::nullopt};

  OutboxRecord record{event, now_ms, 0, now_ms, retention};
  auto written = write_outbox_record(outbox.files(), path, record);
  if (!written) return fail(written.error());
  outbox.pending.store(true);

  EnqueueReport report{true, std::nullopt};
  auto pruned = prune_outbox(outbox, now_ms);
  if (!pruned) report.prune_error = pruned.error();
  return report;
}

}  // namespace calmhand::desktop
