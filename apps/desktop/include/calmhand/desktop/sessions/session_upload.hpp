#pragma once
// Finishing a session: the closing record, one multipart upload of the
// gzip-compressed session file, the summary line in index.jsonl and the
// retention of the newest 50 session files. Exactly one attempt; the outcome
// is kept in the summary.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "calmhand/desktop/sessions/session_recorder.hpp"
#include "calmhand/desktop/sessions/session_summary.hpp"
#include "calmhand/support/clock.hpp"
#include "calmhand/support/files.hpp"
#include "calmhand/support/https.hpp"
#include "calmhand/support/result.hpp"

namespace calmhand::desktop {

// A compressed session file longer than this is replaced by its start record.
inline constexpr std::size_t max_whole_trace_bytes = 24576;
// Session files kept in the folder after each upload.
inline constexpr std::size_t kept_session_files = 50;

// gzip at level 6, MTIME 0, XFL 0, OS byte 255.
Result<std::string> gzip_bytes(std::string_view bytes);

// The trace part of an upload: the whole file compressed, or, when that is
// longer than 24576 bytes, only its first line (the start record; the whole
// file when it has no line feed), marked as cut. Errors are the compressor's.
struct CompressedTrace {
  std::string bytes;
  bool cut = false;
};
Result<CompressedTrace> compress_session_trace(std::string_view file_bytes);

TimingHistogram histogram_to_vectors(const FixedHistogram& histogram);

// The aggregates of the ending session at `end_ms`; `now_ms` is the clock
// reading for the duration (0 when earlier than the start).
SessionAggregates session_aggregates(const SessionRecorder& recorder, bool crash, std::uint64_t now_ms);

// The session files of a folder listing ("session-*.jsonl", valid UTF-8),
// as the folder joined with the name, in listing order.
std::vector<std::filesystem::path> list_session_files(const std::vector<FolderEntry>& entries,
                                                      const std::filesystem::path& folder);

// Deletes the session files with the smallest names until 50 remain.
void apply_session_retention(Files& files, const std::filesystem::path& sessions_dir);

// Finishes and uploads one session. `https` null means the process-wide
// client (process_https_client, shared with the outbox deliveries). Never fails: every outcome is in the returned summary.
SessionSummary upload_session(SessionRecorder recorder, bool crash, const std::optional<std::string>& endpoint,
                              std::chrono::seconds timeout, Clock& clock, HttpsClient* https);

// The body of the thread that end_session starts: 30 s, summary discarded.
void upload_session_worker(SessionRecorder recorder, std::shared_ptr<const std::string> endpoint, bool crash,
                           Clock& clock, HttpsClient* https);

}  // namespace calmhand::desktop
