// Writers of the session records: the compact summary line of index.jsonl,
// the histogram field shared with the health metrics, and the aggregates as
// a free object for the session file and the upload's metadata.

#include "calmhand/desktop/sessions/session_summary.hpp"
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

Result<void> append_session_index(Files& files, const std::filesystem::path& sessions_dir,
                                  const SessionSummary& summary) {
  std::string line;
  line.reserve(128);
  write_session_summary(summary, line);
  line += '\n';
  return files.append(sessions_dir / session_index_file_name, as_bytes(line));
}

}  // namespace calmhand::desktop
