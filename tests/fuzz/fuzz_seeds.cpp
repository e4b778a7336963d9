// Writes the seed corpora of the fuzz targets from the program's own
// writers, one folder per target: fuzz_seeds <folder>.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "calmhand/desktop/feedback/feedback_record.hpp"
#include "calmhand/desktop/health/health_context.hpp"
#include "calmhand/desktop/health/health_event.hpp"
#include "calmhand/desktop/health/health_metrics.hpp"
#include "calmhand/desktop/local_state/consent.hpp"
#include "calmhand/desktop/local_state/crash_marker.hpp"
#include "calmhand/desktop/outbox/outbox.hpp"
#include "calmhand/desktop/sessions/session_summary.hpp"
#include "calmhand/desktop/traces/trace_file.hpp"
#include "calmhand/desktop/traces/trace_outbox.hpp"
#include "calmhand/platform-windows/diag.hpp"
#include "calmhand/platform-windows/settings.hpp"
#include "calmhand/support/crypto.hpp"
#include "calmhand/support/gzip.hpp"
#include "calmhand/support/json.hpp"

using namespace calmhand;
using namespace calmhand::desktop;

namespace {

// Builds sample values with the program's own constructors and writers, then saves them as
// numbered files under a folder per target. The values build on one another: the context goes into
// the health event, the crash marker and the trace record, and the event goes into the outbox
// record. Text such as the session summary line is made once and reused in several corpora.
// Records are therefore assembled before the `put` calls that store them, and the folder names
// have to match the targets the seeds are meant for.
void put(const std::filesystem::path& root, const std::string& target, const std::vector<std::string>& seeds) {
  const auto dir = root / target;
  std::filesystem::create_directories(dir);
  std::size_t n = 0;
  for (const auto& seed : seeds) {
    // Binary mode keeps the bytes as given: on Windows, text mode would turn "\n" into "\r\n" and
    // alter the compressed and zero-prefixed seeds. Numbering starts at 0, so a second run
    // overwrites the same names.
    std::ofstream out(dir / ("seed-" + std::to_string(n++)), std::ios::binary);
    out << seed;
  }
}

// The parse result is dereferenced without a test, so the text must be a valid UUID literal.
Uuid id(const char* text) { return *Uuid::parse(text); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_seeds <folder>\n");
    return 2;
  }
  const std::filesystem::path root = argv[1];

  const auto context = make_health_event_context(id("f47ac10b-58cc-4372-a567-0e02b2c3d479"), "0.4.4",
                                                 "10.0.22631 x86_64", "steady_smoother", "sha256:cfeb", 1'700'000'000'000ULL);
  HealthCounters counters;
  const auto event = build_health_event(context, EventKind::startup, id("0a1b0000-0000-4000-8000-000000000001"),
                                        1'700'000'000'500ULL, build_health_metrics(counters, TimingBlock{}),
                                        std::string("unclean-shutdown"));
  const OutboxRecord record{event, 1'700'000'000'000ULL, 3, 1'700'000'060'000ULL, Retention::critical};
  const ActiveSessionMarker marker{context, id("77777777-0000-4000-8000-000000000077"), 1'700'000'000'000ULL};

  SessionSummary summary;
  summary.session_id = "1700000000123-000000";
  summary.app_version = "0.4.4";
  summary.file = "1700000000123-000000.jsonl";
  summary.upload_error = "status 503";
  summary.aggregates.input_interval_us = TimingHistogram{{125, 250, 500}, {1, 2, 3, 4}};
  // This one summary line later seeds the JSON, session summary and gzip corpora.
  std::string line;
  write_session_summary(summary, line);

  std::string retention;
  {
    // The field is written inside an object because the retention target parses a whole record,
    // not a bare value.
    json::ObjectWriter w(retention);
    (void)write_retention_field(w, Retention::critical);
  }
  // The leading byte picks the form in the histogram target: an even value such as 0 selects the
  // health event's, an odd one the session summary's.
  std::string health_histogram = std::string(1, '\0');
  {
    std::string h;
    json::ObjectWriter w(h);
    (void)write_histogram_field(w, "h", HistogramV1{{125, 250, 500, 1000, 2000, 5000, 10000, 20000},
                                                    {1, 2, 3, 4, 5, 6, 7, 8, 9}});
    w.close();
    // Only the value under "h" is kept, since the target hands the parsed text straight to the
    // histogram reader, without a wrapper object.
    health_histogram += json::parse_value(h)->at("h").dump();
  }
  std::string timing_histogram = std::string(1, '\1');
  {
    std::string h;
    json::ObjectWriter w(h);
    // Two bounds take three counts; the middle one is the largest 64-bit unsigned value, so a
    // reader that went through a double would lose digits.
    write_histogram_field(w, "h", TimingHistogram{{125, 250}, {0, 18446744073709551615ULL, 7}});
    w.close();
    timing_histogram += json::parse_value(h)->at("h").dump();
  }

  const std::string outbox_json = outbox_record_json(record);
  put(root, "json_reader_fuzz", {outbox_json, crash_marker_json(marker), line, R"([1,-2,3.5,"\u00e5",null,true,{}])"});
  // The second seed is the same default config behind a UTF-8 byte order mark, which the settings
  // target strips before parsing.
  put(root, "settings_fuzz", {host::serialize_host_config(host::HostConfig{}), "\xEF\xBB\xBF" + host::serialize_host_config({})});
  put(root, "consent_fuzz", {consent_file_text({true, false, 1'700'000'000'123ULL, 3}),
                             write_consent_compact(undecided_consent())});
  put(root, "outbox_record_fuzz", {outbox_json});
  put(root, "crash_marker_fuzz", {crash_marker_json(marker)});
  // The second seed puts an empty line and a lone "\r" between two summaries, as an index file
  // reader may meet them.
  put(root, "session_summary_fuzz", {line, line + "\n\r\n" + line + "\n"});
  put(root, "retention_fuzz", {retention});
  put(root, "histogram_fuzz", {health_histogram, timing_histogram});
  put(root, "diag_log_fuzz", {host::diag_line(1'700'000'000'000ULL, host::DiagEvent::host_started()) + "\n" +
                                  host::diag_line(1'700'000'000'001ULL, host::DiagEvent::tray_built()) + "\r\n"});
  // The second seed has sequences of two, three and four bytes; the third is malformed, with an
  // encoded surrogate (U+D800) followed by an overlong slash.
  put(root, "utf8_fuzz", {"plain", "\xc3\xa5\xe2\x82\xac\xf0\x9f\x98\x80", "\xed\xa0\x80\xc0\xaf"});
  // Lengths 1, 2 and 6 give two, one and no padding characters: "Zg==", "Zm8=" and "Zm9vYmFy".
  put(root, "base64_fuzz", {base64_encode(as_bytes("f")), base64_encode(as_bytes("fo")), base64_encode(as_bytes("foobar"))});
  auto packed = gzip_compress(as_bytes(line));
  // If compression fails, the seed is an empty file rather than a failed run.
  put(root, "gzip_fuzz", {packed ? to_text(*packed) : std::string()});

  FeedbackOutboxRecord feedback;
  feedback.event.client_feedback_id = id("0a1b0000-0000-4000-8000-0000000000f1");
  feedback.event.client_session_id = context.client_session_id;
  feedback.event.cursor_effect = "worse";
  feedback.event.comparison_context = "same_task";
  feedback.event.message = "It froze \u00e5";
  feedback.created_at_ms = 1'700'000'000'000ULL;
  feedback.retention = Retention::critical;
  put(root, "feedback_record_fuzz", {feedback_record_json(feedback)});

  TraceDeliveryRecord trace;
  trace.context = context;
  trace.trace_id = id("0a1b0000-0000-4000-8000-0000000000a1");
  trace.delete_token = "0123456789abcdef0123456789abcdef";
  trace.duration_ms = 10'000;
  trace.sample_count = 2;
  // A SHA-256 digest in hex has 64 digits.
  trace.sha256 = std::string(64, 'a');
  put(root, "trace_record_fuzz", {trace_delivery_record_json(trace)});

  const CapturedSample samples[] = {{0, 1.0f, 2.0f, 1.5f, 2.5f, 0}, {10, 3.0f, 4.0f, 2.5f, 3.5f, 1}};
  auto trace_file = encode_trace_file(10, samples);
  put(root, "trace_file_fuzz", {trace_file ? to_text(*trace_file) : std::string()});

  put(root, "update_answer_fuzz",
      {R"({"latestVersion":"0.5.0","windowsStoreUrl":"https://apps.microsoft.com/detail/9NBLGGH4NNS1"})",
       R"({"latestVersion":" 1.0.0 ","downloadPageUrl":null})"});
  return 0;
}
