// Strict readers of the session records and the reading of index.jsonl for
// the session history.

#include <algorithm>

#include "calmhand/desktop/sessions/session_summary.hpp"
#include "calmhand/support/utf8.hpp"
#include "health/timing_figures.hpp"
#include "sessions/session_utf8.hpp"

namespace calmhand::desktop {

Result<TimingHistogram> read_timing_histogram(const json::Node& node) {
  return read_bounds_and_counts<TimingHistogram>(node, "struct TimingHistogram");
}

// Fills a local value and returns it only when the whole object was read, so a caller never gets a
// half-filled record. The nested histograms go through read_timing_histogram, and the suspend,
// frame and queue figures are optional keys.
Result<SessionAggregates> read_session_aggregates(const json::Node& node) {
  SessionAggregates a;
  auto ok = json::read_object(node, "struct SessionAggregates",
                              {
                                  json::required("sample_count", a.sample_count),
                                  json::required("duration_ms", a.duration_ms),
                                  json::required("mean_steadiness_pct", a.mean_steadiness_pct),
                                  json::required("verdict_transitions", a.verdict_transitions),
                                  json::required("degrade_events", a.degrade_events),
                                  json::required("watchdog_events", a.watchdog_events),
                                  json::optional("suspend_events", a.suspend_events),
                                  json::nested("input_interval_us", false, a.input_interval_us, read_timing_histogram),
                                  json::nested("processing_us", false, a.processing_us, read_timing_histogram),
                                  json::nested("echo_us", false, a.echo_us, read_timing_histogram),
                                  json::optional("frames_over_5ms", a.frames_over_5ms),
                                  json::optional("queue_high_water", a.queue_high_water),
                                  json::optional("dropped_observations", a.dropped_observations),
                                  json::optional("inject_queue_high_water", a.inject_queue_high_water),
                                  json::optional("inject_queue_drops", a.inject_queue_drops),
                                  json::required("crash", a.crash),
                              });
  if (!ok) return fail(ok.error());
  return a;
}

// Reads one line of the index. The aggregates are read by read_session_aggregates as part of the
// same call, so an error in them fails the whole summary.
Result<SessionSummary> read_session_summary(std::string_view text) {
  SessionSummary s;
  auto ok = json::parse_object(
      text, "struct SessionSummary",
      {
          json::required("session_id", s.session_id),
          json::required("app_version", s.app_version),
          json::required("os_build", s.os_build),
          json::required("platform_kind", s.platform_kind),
          json::required("started_at_ms", s.started_at_ms),
          json::required("ended_at_ms", s.ended_at_ms),
          json::nested("aggregates", true, s.aggregates, read_session_aggregates),
          json::required("uploaded", s.uploaded),
          json::optional("upload_error", s.upload_error),
          json::required("upload_skipped", s.upload_skipped),
          json::required("file", s.file),
      });
  if (!ok) return fail(ok.error());
  return s;
}

std::vector<SessionSummary> parse_session_index(std::string_view text) {
  std::vector<SessionSummary> out;
  // One invalid byte anywhere empties the whole result, so whatever is appended to the index must
  // be valid UTF-8. The blank-line test below also relies on valid text.
  if (!support::is_valid_utf8(text)) return out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // For "a\nb" the first line ends at 1 and the next starts at 2; the second has no line feed,
    // so both its end and the next start are 3 and the loop stops.
    const std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    // A carriage return is dropped only as part of a line ending; a last line without a line feed
    // keeps its own.
    if (end < text.size() && line.ends_with('\r')) line.remove_suffix(1);
    // Moved on before the checks below, since a skipped line would otherwise be read again for
    // ever.
    start = next;
    if (utf8::is_blank(line)) continue;
    if (line.size() > session_index_line_max_bytes) continue;  // no summary is that long
    // A line that does not parse is left out without affecting the others.
    if (auto summary = read_session_summary(line)) out.push_back(std::move(*summary));
  }
  // Newest first; the stable sort keeps sessions with the same start time in file order.
  std::stable_sort(out.begin(), out.end(), [](const SessionSummary& a, const SessionSummary& b) {
    return a.started_at_ms > b.started_at_ms;
  });
  return out;
}

std::vector<SessionSummary> read_session_index(Files& files, const std::filesystem::path& sessions_dir) {
  auto bytes = read_file_within(files, sessions_dir / session_index_file_name, session_index_max_bytes);
  // A failed read gives an empty list, which callers cannot tell from an index without summaries.
  if (!bytes) return {};
  return parse_session_index(to_text(*bytes));
}

}  // namespace calmhand::desktop
