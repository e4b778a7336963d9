/*
 * Closes a session's file, tries once to send it, and records the outcome. The closing line is
 * written and flushed first, because the request reads the trace back from disk; the summary goes
 * to the index only after the attempt, since it carries the result. Old session files are removed
 * last. Failures on the way do not stop these steps: a failed request becomes text in the summary,
 * and the worker for detached threads swallows exceptions.
 */
#include "calmhand/desktop/sessions/session_upload.hpp"

#include <algorithm>

#include "calmhand/desktop/outbox/delivery.hpp"
#include "calmhand/desktop/sessions/multipart.hpp"
#include "sessions/session_json.hpp"
#include "sessions/session_utf8.hpp"
#include "health/timing_figures.hpp"
#include "calmhand/support/gzip.hpp"

namespace calmhand::desktop {

namespace {

// Invalid sequences become U+FFFD: the summary is shown on the page.
std::string file_name_text(const std::filesystem::path& path) {
  // u8string yields char8_t text, which does not convert to std::string, so it is copied unit by
  // unit.
  const std::u8string name = path.filename().u8string();
  return utf8::with_replacement(std::string(name.begin(), name.end()));
}

// 2xx only: POSTs never follow redirects, so a 3xx answer means the service
// did not take the session.
bool is_success(int status) { return status >= 200 && status < 300; }

}  // namespace

Result<std::string> gzip_bytes(std::string_view bytes) {
  auto compressed = gzip_compress(as_bytes(bytes), 255);
  if (!compressed) return fail(compressed.error());
  return to_text(*compressed);
}

Result<CompressedTrace> compress_session_trace(std::string_view file_bytes) {
  auto whole = gzip_bytes(file_bytes);
  if (!whole) return fail(whole.error());
  // The limit applies to the compressed size, so a file larger than it may still be sent whole.
  if (whole->size() <= max_whole_trace_bytes) return CompressedTrace{std::move(*whole), false};
  const std::size_t newline = file_bytes.find('\n');
  // Too large: only the first line, the session_start record, is kept with its line feed, and the
  // result is marked as cut.
  const std::string_view head = newline == std::string_view::npos ? file_bytes : file_bytes.substr(0, newline + 1);
  auto start_record = gzip_bytes(head);
  if (!start_record) return fail(start_record.error());
  return CompressedTrace{std::move(*start_record), true};
}

TimingHistogram histogram_to_vectors(const FixedHistogram& histogram) {
  return histogram_vectors<TimingHistogram>(histogram.bounds, histogram.counts);
}

SessionAggregates session_aggregates(const SessionRecorder& r, bool crash, std::uint64_t now_ms) {
  SessionAggregates a;
  a.sample_count = r.host.sample_count;
  // If the clock was set back the duration is 0. Without the check, a start of 5000 and an end of
  // 4000 would wrap to a huge unsigned number.
  a.duration_ms = now_ms > r.started_at_ms ? now_ms - r.started_at_ms : 0;
  a.mean_steadiness_pct =
      r.steadiness_count == 0 ? 0.0 : r.steadiness_sum / static_cast<double>(r.steadiness_count);
  a.verdict_transitions = r.verdict_transitions;
  a.degrade_events = r.degrade_events;
  a.watchdog_events = r.watchdog_events;
  a.suspend_events = r.suspend_events;
  a.input_interval_us = histogram_to_vectors(r.host.input_interval_us);
  a.processing_us = histogram_to_vectors(r.host.processing_us);
  a.echo_us = histogram_to_vectors(r.host.echo_us);
  copy_frame_and_queue_figures(r.host, a);
  a.crash = crash;
  return a;
}

std::vector<std::filesystem::path> list_session_files(const std::vector<FolderEntry>& entries,
                                                      const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> out;
  for (const FolderEntry& e : entries) {
    if (!e.valid_utf8) continue;
    const std::string_view name = e.name;
    // The prefix keeps index.jsonl out of the list, so retention cannot delete the session
    // history.
    if (name.starts_with("session-") && name.ends_with(".jsonl")) out.push_back(folder / e.name);
  }
  return out;
}

// Keeps the newest kept_session_files files. With three more than that, the first three after
// sorting are removed. A failed listing or removal is ignored, and each later upload lists the
// folder afresh.
void apply_session_retention(Files& files, const std::filesystem::path& sessions_dir) {
  auto listed = files.list(sessions_dir);
  if (!listed) return;
  std::vector<std::filesystem::path> paths = list_session_files(*listed, sessions_dir);
  if (paths.size() <= kept_session_files) return;
  // Names start with the padded start time, so path order is age order and the oldest come first.
  std::sort(paths.begin(), paths.end());
  const std::size_t excess = paths.size() - kept_session_files;
  for (std::size_t i = 0; i < excess; ++i) (void)files.remove_file(paths[i]);
}

namespace {

// The one request of an upload. Success means a 2xx answer; the error is the
// text kept in the summary.
tl::expected<void, std::string> send_session(const SessionRecorder& recorder, const SessionAggregates& aggregates,
                                             std::uint64_t ended_at_ms, const std::string& endpoint,
                                             std::chrono::seconds timeout, HttpsClient& client) {
  // Reads the file and not the writer's buffer, so lines that were not flushed before this call
  // are missing from the trace.
  auto content = recorder.files->read(recorder.path);
  if (!content) return tl::unexpected("gzip: " + content.error().text());
  auto trace = compress_session_trace(to_text(*content));
  if (!trace) return tl::unexpected("gzip: " + trace.error().text());

  nlohmann::json metadata_aggregates = aggregates_to_json_value(aggregates);
  // The key is added only for a cut trace; a whole one has no such key.
  if (trace->cut) metadata_aggregates["trace_omitted"] = true;
  const nlohmann::json metadata = {{"aggregates", std::move(metadata_aggregates)},
                                   {"app_version", recorder.app_version},
                                   {"ended_at_ms", ended_at_ms},
                                   {"os_build", recorder.os_build},
                                   {"platform_kind", recorder.platform_kind},
                                   {"session_id", recorder.session_id},
                                   {"started_at_ms", recorder.started_at_ms}};
  std::string metadata_text;
  if (auto serialised = append_session_json(metadata_text, metadata); !serialised) {
    return tl::unexpected(serialised.error().text());
  }

  const std::string body = build_session_upload_body(recorder.session_id, metadata_text, trace->bytes);
  // The content type is made from the same session id as the body, which keeps the two boundaries
  // equal.
  auto response = client.post(endpoint, session_upload_content_type(recorder.session_id), as_bytes(body), {},
                              std::chrono::duration_cast<std::chrono::milliseconds>(timeout));
  if (!response) return tl::unexpected(response.error().text());
  if (!is_success(response->status)) return tl::unexpected("telemetry status " + std::to_string(response->status));
  return {};
}

}  // namespace

// Takes the recorder by value, so the session ends with this call. The summary has three outcomes:
// skipped without an endpoint, uploaded, or not uploaded with an error text.
SessionSummary upload_session(SessionRecorder recorder, bool crash, const std::optional<std::string>& endpoint,
                              std::chrono::seconds timeout, Clock& clock, HttpsClient* https) {
  const std::uint64_t ended_at_ms = clock.unix_ms();
  const SessionAggregates aggregates = session_aggregates(recorder, crash, clock.unix_ms());

  // This line holds the final aggregates but not the upload's result, because it is part of the
  // trace being sent.
  const nlohmann::json closing = {{"type", "session_end"},
                                  {"ended_at_ms", ended_at_ms},
                                  {"crash", crash},
                                  {"aggregates", aggregates_to_json_value(aggregates)}};
  (void)append_session_line(recorder.writer, closing);
  (void)recorder.writer.flush();

  SessionSummary summary;
  summary.session_id = recorder.session_id;
  summary.app_version = recorder.app_version;
  summary.os_build = recorder.os_build;
  summary.platform_kind = recorder.platform_kind;
  summary.started_at_ms = recorder.started_at_ms;
  summary.ended_at_ms = ended_at_ms;
  summary.aggregates = aggregates;
  summary.file = file_name_text(recorder.path);

  if (!endpoint) {
    summary.upload_skipped = true;
  } else {
    // A null client means the one shared by the process.
    HttpsClient& client = https != nullptr ? *https : process_https_client();
    auto sent = send_session(recorder, aggregates, ended_at_ms, *endpoint, timeout, client);
    summary.uploaded = sent.has_value();
    if (!sent) summary.upload_error = std::move(sent.error());
  }

  (void)append_session_index(*recorder.files, recorder.sessions_dir, summary);
  // Runs whether the upload was sent, skipped or failed, and counts the file of this session too.
  // Index lines of removed files stay.
  apply_session_retention(*recorder.files, recorder.sessions_dir);
  return summary;  // the recorder is released here: flushed again and closed
}

void upload_session_worker(SessionRecorder recorder, std::shared_ptr<const std::string> endpoint, bool crash,
                           Clock& clock, HttpsClient* https) {
  // A null endpoint becomes an empty optional, which upload_session records as skipped.
  const std::optional<std::string> url = endpoint ? std::optional<std::string>(*endpoint) : std::nullopt;
  // The thread's containment boundary: nothing may escape a detached thread.
  try {
    (void)upload_session(std::move(recorder), crash, url, std::chrono::seconds(30), clock, https);
  } catch (...) {
  }
}

}  // namespace calmhand::desktop
