#pragma once
// The record of one finished session (SessionSummary with its
// SessionAggregates and TimingHistograms), its compact JSON form, its strict
// reader, and index.jsonl: one summary per line, appended by the session
// upload and read back for the session history.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "calmhand/support/files.hpp"
#include "calmhand/support/json.hpp"
#include "calmhand/support/result.hpp"

namespace calmhand::desktop {

// A latency histogram: ascending upper bounds (microseconds) and one count
// per bound plus one for values beyond the last. Readers take whatever
// lengths a record holds.
struct TimingHistogram {
  std::vector<std::uint64_t> bounds;
  std::vector<std::uint64_t> counts;
  bool operator==(const TimingHistogram&) const = default;
};

struct SessionAggregates {
  std::uint64_t sample_count = 0;
  std::uint64_t duration_ms = 0;
  double mean_steadiness_pct = 0.0;
  std::uint64_t verdict_transitions = 0;
  std::uint64_t degrade_events = 0;
  std::uint64_t watchdog_events = 0;
  std::uint64_t suspend_events = 0;
  TimingHistogram input_interval_us;
  TimingHistogram processing_us;
  TimingHistogram echo_us;
  std::uint64_t frames_over_5ms = 0;
  std::uint32_t queue_high_water = 0;
  std::uint64_t dropped_observations = 0;
  std::uint32_t inject_queue_high_water = 0;
  std::uint64_t inject_queue_drops = 0;
  bool crash = false;
  bool operator==(const SessionAggregates&) const = default;
};

struct SessionSummary {
  std::string session_id;
  std::string app_version;
  std::string os_build;
  std::string platform_kind;
  std::uint64_t started_at_ms = 0;
  std::uint64_t ended_at_ms = 0;
  SessionAggregates aggregates;
  bool uploaded = false;
  std::optional<std::string> upload_error;
  bool upload_skipped = false;
  std::string file;
  bool operator==(const SessionSummary&) const = default;
};

// Writes `key` with {"bounds":[..],"counts":[..]} into an open object.
void write_histogram_field(json::ObjectWriter& object, std::string_view key, const TimingHistogram& histogram);

// Appends the compact JSON of one summary (declared key order; a
// non-finite mean as null) to `out`. Never fails.
void write_session_summary(const SessionSummary& summary, std::string& out);

// The aggregates as a free JSON object (keys print in byte order).
nlohmann::json aggregates_to_json_value(const SessionAggregates& aggregates);

// Strict readers: required keys, repeated keys rejected, unknown keys
// skipped, unsigned widths checked, nothing after the value.
Result<SessionSummary> read_session_summary(std::string_view text);
Result<SessionAggregates> read_session_aggregates(const json::Node& node);
Result<TimingHistogram> read_timing_histogram(const json::Node& node);

// Parses the whole text of an index file: the summaries of every good line,
// newest started_at_ms first (stable). Text that is not valid UTF-8 as a
// whole gives an empty list.
std::vector<SessionSummary> parse_session_index(std::string_view text);

// Reads `index.jsonl` in the sessions folder; a missing or unreadable file
// gives the empty history.
std::vector<SessionSummary> read_session_index(Files& files, const std::filesystem::path& sessions_dir);

// The history as the page receives it: "[" summaries joined by "," "]".
std::string write_session_list(const std::vector<SessionSummary>& summaries);

// Appends one summary line to `index.jsonl` in one write, starting it on a
// line of its own when the file ends inside a line. Failures are dropped
// (the summary is then not kept); the result is for tests.
Result<void> append_session_index(Files& files, const std::filesystem::path& sessions_dir,
                                  const SessionSummary& summary);

inline constexpr std::string_view session_index_file_name = "index.jsonl";
// A summary line is about a kilobyte: longer lines are skipped unparsed.
inline constexpr std::size_t session_index_line_max_bytes = 65'536;
// The index only grows, a line per finished session; 64 MiB holds tens of
// thousands of sessions. A larger file (or one that is not a regular file)
// is read as no history rather than read whole; it is never rewritten.
inline constexpr std::uint64_t session_index_max_bytes = 67'108'864;

}  // namespace calmhand::desktop
