// Writers of the session records: the compact summary line of index.jsonl,
// the histogram field shared with the health metrics, and the aggregates as
// a free object for the session file and the upload's metadata.

#include "calmhand/desktop/sessions/session_summary.hpp"

#include <mutex>

#include "health/timing_figures.hpp"

namespace calmhand::desktop {

namespace {

void write_aggregates(json::ObjectWriter& o, const SessionAggregates& a) {
  o.field("sample_count", a.sample_count);
  o.field("duration_ms", a.duration_ms);
  o.field("mean_steadiness_pct", a.mean_steadiness_pct);
  o.field("verdict_transitions", a.verdict_transitions);
  o.field("degrade_events", a.degrade_events);
  o.field("watchdog_events", a.watchdog_events);
  o.field("suspend_events", a.suspend_events);
  write_histogram_field(o, "input_interval_us", a.input_interval_us);
  write_histogram_field(o, "processing_us", a.processing_us);
  write_histogram_field(o, "echo_us", a.echo_us);
  o.field("frames_over_5ms", a.frames_over_5ms);
  o.field("queue_high_water", a.queue_high_water);
  o.field("dropped_observations", a.dropped_observations);
  o.field("inject_queue_high_water", a.inject_queue_high_water);
  o.field("inject_queue_drops", a.inject_queue_drops);
  o.field("crash", a.crash);
}

nlohmann::json histogram_value(const TimingHistogram& h) {
  return nlohmann::json{{"bounds", h.bounds}, {"counts", h.counts}};
}

}  // namespace

void write_histogram_field(json::ObjectWriter& object, std::string_view key, const TimingHistogram& histogram) {
  (void)write_bounds_and_counts(object, key, histogram.bounds, histogram.counts);
}

void write_session_summary(const SessionSummary& s, std::string& out) {
  json::ObjectWriter o(out);
  o.field("session_id", s.session_id);
  o.field("app_version", s.app_version);
  o.field("os_build", s.os_build);
  o.field("platform_kind", s.platform_kind);
  o.field("started_at_ms", s.started_at_ms);
  o.field("ended_at_ms", s.ended_at_ms);
  o.object_field("aggregates", [&](json::ObjectWriter& a) { write_aggregates(a, s.aggregates); });
  o.field("uploaded", s.uploaded);
  o.field("upload_error", s.upload_error);
  o.field("upload_skipped", s.upload_skipped);
  o.field("file", s.file);
}

nlohmann::json aggregates_to_json_value(const SessionAggregates& a) {
  // A non-finite mean is stored as a double and printed as null by the
  // free-object writer.
  return nlohmann::json{
      {"sample_count", a.sample_count},
      {"duration_ms", a.duration_ms},
      {"mean_steadiness_pct", a.mean_steadiness_pct},
      {"verdict_transitions", a.verdict_transitions},
      {"degrade_events", a.degrade_events},
      {"watchdog_events", a.watchdog_events},
      {"suspend_events", a.suspend_events},
      {"input_interval_us", histogram_value(a.input_interval_us)},
      {"processing_us", histogram_value(a.processing_us)},
      {"echo_us", histogram_value(a.echo_us)},
      {"frames_over_5ms", a.frames_over_5ms},
      {"queue_high_water", a.queue_high_water},
      {"dropped_observations", a.dropped_observations},
      {"inject_queue_high_water", a.inject_queue_high_water},
      {"inject_queue_drops", a.inject_queue_drops},
      {"crash", a.crash},
  };
}

std::string write_session_list(const std::vector<SessionSummary>& summaries) {
  std::string out = "[";
  for (std::size_t i = 0; i < summaries.size(); ++i) {
    if (i != 0) out += ',';
    write_session_summary(summaries[i], out);
  }
  out += ']';
  return out;
}

namespace {

// A file whose last line has no line feed (an append that a full disk
// stopped part-way, a truncated copy, stray bytes) would glue the new
// summary onto that line, and the reader would lose both. So the new line
// then starts with a line feed of its own: the broken line stays one bad
// line, skipped on every read, and the new one reads back. When the end of
// the file cannot be read the line feed is written too: at worst it leaves
// a blank line, which the reader skips.
bool index_ends_a_line(Files& files, const std::filesystem::path& index) {
  auto tail = files.read_tail(index, 1);
  if (!tail) return tail.error().is(ErrorKind::not_found);
  return tail->empty() || tail->back() == std::byte{'\n'};
}

}  // namespace

Result<void> append_session_index(Files& files, const std::filesystem::path& sessions_dir,
                                  const SessionSummary& summary) {
  const std::filesystem::path index = sessions_dir / session_index_file_name;
  std::string line;
  line.reserve(1024);
  write_session_summary(summary, line);
  line += '\n';
  // Two uploads of this process may end at once. Looking at the file's end
  // and appending are one step for them, so neither decides on an end the
  // other is about to change; and no append lands on another's where the
  // platform's append is not atomic (under Wine two appends at once can
  // land on the same place, and one line is lost).
  static std::mutex appending;
  std::lock_guard lock(appending);
  if (!index_ends_a_line(files, index)) line.insert(line.begin(), '\n');
  // One write, so a reader never sees the line feed apart from its line.
  return files.append(index, as_bytes(line));
}

}  // namespace calmhand::desktop
