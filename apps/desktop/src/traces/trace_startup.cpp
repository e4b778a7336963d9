/*
 * Prepares the traces folder at startup and builds the saved-trace store and the delivery queue on
 * top of it. The scan trims the folder to the number of traces kept, then checks each remaining
 * file and describes the ones that pass. Store and queue are set up separately: a failed scan
 * gives a store marked unavailable, and a failed folder preparation gives no queue. Both cases are
 * reported as a diagnostic line and do not stop the caller.
 */
#include "calmhand/desktop/traces/trace_startup.hpp"

#include "calmhand/desktop/local_state/app_data.hpp"
#include "calmhand/desktop/outbox/outbox_orders.hpp"
#include "calmhand/support/atomic_write.hpp"
#include "calmhand/support/crypto.hpp"
#include "calmhand/support/saturating.hpp"

namespace calmhand::desktop {
namespace {

// The folder has to exist before it can be swept for temporary files.
Result<void> prepare_folder(Files& files, const std::filesystem::path& dir) {
  if (auto made = files.create_folders(dir); !made) return made;
  return sweep_stale_temp_files(files, dir);
}

// The saved trace of one kept file, or nothing when any check fails.
std::optional<SavedTrace> accept_trace_file(Files& files, const std::filesystem::path& path) {
  auto id = trace_id_from_file_name(path.filename().string());
  if (!id) return std::nullopt;
  auto info = files.info(path);
  if (!info || info->size > kTraceMaxCompressedBytes) return std::nullopt;
  auto bytes = files.read(path);
  // The size is checked again because the file may have grown between the info call and the read.
  if (!bytes || bytes->size() > kTraceMaxCompressedBytes) return std::nullopt;
  auto header = validate_trace_file(*bytes);
  if (!header) return std::nullopt;
  SavedTrace saved;
  saved.path = path;
  saved.trace_id = *id;
  saved.sha256 = sha256_hex(*bytes);
  saved.duration_ms = header->duration_ms;
  // A last-write time before 1970 (read as 0) puts the start at 0 and the
  // end one duration later, so the two times always span the duration.
  saved.started_at_ms = support::saturating_sub(info->modified_unix_ms, saved.duration_ms);
  saved.ended_at_ms = support::saturating_add(saved.started_at_ms, saved.duration_ms);
  saved.sample_count = header->sample_count;
  saved.byte_size = bytes->size();
  return saved;
}

}  // namespace

// The traces folder becomes a sibling of the sessions folder. A bare relative name such as
// "sessions" has no parent, so the traces folder then goes inside it.
std::filesystem::path traces_dir_for(const std::filesystem::path& sessions_dir) {
  const auto parent = sessions_dir.parent_path();
  const auto base = parent.empty() ? sessions_dir : parent;
  return base / std::string(kTracesFolder);
}

Result<TraceStore> scan_trace_storage(Files& files, const std::filesystem::path& traces_dir) {
  TraceStore store;
  // The store keeps a pointer, so the Files object must outlive it.
  store.files = &files;
  store.traces_dir = traces_dir;
  if (auto prepared = prepare_folder(files, traces_dir); !prepared) return fail(prepared.error());
  auto listing = files.list(traces_dir);
  if (!listing) return fail(listing.error());
  auto paths = trace_file_paths(*listing);
  sort_trace_files_by_age(files, paths);
  std::size_t first_kept = 0;
  if (paths.size() > kSavedTracesKept) {
    // The surplus is taken from the front of the age order: with 12 files and a limit of 10,
    // entries 0 and 1 are removed and the scan starts at 2. A failed removal fails the whole scan.
    first_kept = paths.size() - kSavedTracesKept;
    for (std::size_t i = 0; i < first_kept; ++i) {
      if (auto removed = remove_file_if_present(files, paths[i]); !removed) return fail(removed.error());
    }
  }
  for (std::size_t i = first_kept; i < paths.size(); ++i) {
    // A file that fails its checks is left on disk and is only missing from the list.
    if (auto saved = accept_trace_file(files, paths[i])) store.saved_traces.push_back(std::move(*saved));
  }
  return store;
}

TraceStorage open_trace_storage(Files& files, const std::filesystem::path& sessions_dir, const DiagSink& diag) {
  return open_trace_storage_at(files, traces_dir_for(sessions_dir), diag);
}

TraceStorage open_trace_storage_at(Files& files, const std::filesystem::path& dir, const DiagSink& diag) {
  auto say = [&diag](const std::string& line) {
    if (diag) {
      diag(line);
    } else {
      append_app_diag(line);
    }
  };
  TraceStorage storage;
  auto scanned = scan_trace_storage(files, dir);
  if (scanned) {
    storage.store = std::make_shared<SharedTraceStore>(std::move(*scanned));
  } else {
    say("optional trace storage unavailable: " + scanned.error().text());
    TraceStore unavailable;
    unavailable.files = &files;
    unavailable.traces_dir = dir;
    unavailable.storage_available = false;
    storage.store = std::make_shared<SharedTraceStore>(std::move(unavailable));
  }
  // Prepared again rather than relying on the scan, which may have failed for a reason that does
  // not affect the queue.
  if (auto prepared = prepare_folder(files, dir); prepared) {
    storage.queue = std::make_shared<TraceOutbox>(files, dir);
    // Records from an earlier run may be waiting. If there are none, the first completed flush
    // clears the flag.
    storage.queue->pending.store(true);
  } else {
    say("trace delivery outbox unavailable: " + prepared.error().text());
  }
  return storage;
}

}  // namespace calmhand::desktop
