#pragma once
// The running session: a JSON Lines file in the sessions folder and the
// counters from which the session's aggregates are built when it ends. At
// most one session runs per process; it lives in the session slot, whose
// mutex every operation on it holds.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "calmhand/desktop/sessions/session_id.hpp"
#include "calmhand/desktop/sessions/session_verdict.hpp"
#include "calmhand/support/clock.hpp"
#include "calmhand/support/files.hpp"
#include "calmhand/support/guarded.hpp"
#include "calmhand/support/https.hpp"
#include "calmhand/support/result.hpp"

namespace calmhand::desktop {

// 8 upper bounds (microseconds) and 9 counts, the last for values beyond.
struct FixedHistogram {
  std::array<std::uint64_t, 8> bounds{};
  std::array<std::uint64_t, 9> counts{};
  bool operator==(const FixedHistogram&) const = default;
};

// 125, 250, 500, 1000, 2000, 5000, 10000, 20000 and zero counts.
FixedHistogram standard_fixed_histogram();

// The block of host figures the status pump replaces as a whole with the
// latest snapshot's values (same order as the host status).
struct SessionHostFigures {
  std::uint64_t sample_count = 0;
  FixedHistogram input_interval_us = standard_fixed_histogram();
  FixedHistogram processing_us = standard_fixed_histogram();
  FixedHistogram echo_us = standard_fixed_histogram();
  std::uint64_t frames_over_5ms = 0;
  std::uint64_t dropped_observations = 0;
  std::uint64_t inject_queue_drops = 0;
  std::uint32_t queue_high_water = 0;
  std::uint32_t inject_queue_high_water = 0;
  bool operator==(const SessionHostFigures&) const = default;
};

// Lines collect in an 8192-byte buffer and reach the file when the buffer
// fills, on flush(), or when the writer is released. Each flush appends the
// buffered bytes to the file in one write.
class SessionLineWriter {
 public:
  static constexpr std::size_t capacity = 8192;

  SessionLineWriter(Files& files, std::filesystem::path path);
  SessionLineWriter(SessionLineWriter&&) noexcept;
  // Flushes this writer's own lines (ignoring an error) before taking over.
  SessionLineWriter& operator=(SessionLineWriter&&) noexcept;
  SessionLineWriter(const SessionLineWriter&) = delete;
  SessionLineWriter& operator=(const SessionLineWriter&) = delete;
  // Flushes what is buffered; an error is ignored.
  ~SessionLineWriter();

  Result<void> write(std::string_view bytes);
  Result<void> flush();
  std::size_t buffered() const { return buffer_.size(); }

 private:
  Files* files_;
  std::filesystem::path path_;
  std::string buffer_;
};

struct SessionRecorder {
  SessionRecorder(Files& files, std::filesystem::path file_path);

  std::string session_id;
  std::string app_version;
  std::string os_build;
  std::string platform_kind;
  std::filesystem::path sessions_dir;
  std::filesystem::path path;
  SessionLineWriter writer;
  std::uint64_t started_at_ms = 0;
  SessionHostFigures host;
  double steadiness_sum = 0.0;
  std::uint64_t steadiness_count = 0;
  std::uint64_t verdict_transitions = 0;
  std::uint64_t degrade_events = 0;
  std::uint64_t watchdog_events = 0;  // nothing counts into it
  std::uint64_t suspend_events = 0;
  std::optional<Verdict> last_verdict;
  Files* files;
};

// What a detailed session summary records, in order: the start record's
// "captured_fields", also shown to the user before they decide.
const std::array<std::string_view, 13>& session_captured_fields();

// The session slot: empty means no session is active.
using SessionSlot = Guarded<std::optional<SessionRecorder>>;

// Runs a session upload away from the caller. The default starts a detached
// thread; if no thread can be started the upload runs on the caller's thread,
// so an ended session is never lost.
using UploadLauncher = std::function<void(std::function<void()>)>;
UploadLauncher detached_thread_launcher();

// What the session operations use of the desktop state. One per process;
// tests build their own.
struct SessionContext {
  std::string app_version;
  std::string os_build;
  std::string platform_kind = "windows";
  std::filesystem::path sessions_dir;
  std::shared_ptr<SessionSlot> slot = std::make_shared<SessionSlot>();
  std::shared_ptr<SessionSequence> sequence = std::make_shared<SessionSequence>();
  std::shared_ptr<const std::string> telemetry_endpoint;  // absent: no uploads
  Files* files = &real_files();
  Clock* clock = &real_clock();
  HttpsClient* https = nullptr;  // the process-wide client; required for uploads
  UploadLauncher launch_upload = detached_thread_launcher();
};

// Starts a session unless one is active; either way succeeds with the id of
// the running session. Fails with the error's text.
Result<std::string> start_session(SessionContext& context, nlohmann::json config);

// Ends the active session, if any, and hands it to the upload (crash false,
// 30 s). Returns at once. A poisoned slot is left alone.
void end_session(SessionContext& context);

// Used when the user withdraws consent: recording must stop whatever state
// the slot is in. Like end_session, but a recorder left in a poisoned slot is
// taken out and closed without an upload (its counters may be half-updated).
void end_session_on_refusal(SessionContext& context);

// Writes one JSON value as one compact line. A value that cannot be
// serialised is an error of kind other and nothing is written.
Result<void> append_session_line(SessionLineWriter& writer, const nlohmann::json& value);

// Counts "degrade" and "suspend" events, then writes the event line; a write
// failure is dropped.
void append_session_event(SessionRecorder& recorder, std::uint64_t t, std::string_view kind,
                          std::optional<std::string_view> detail);

// The status pump's verdict step: when `verdict` differs from the last one,
// counts the transition, remembers it and writes the verdict line. Returns
// whether it changed. A write failure is dropped.
bool record_verdict(SessionRecorder& recorder, std::uint64_t t, Verdict verdict);

// The status pump's figure step: replaces the host figures and adds a finite
// steadiness percentage (clamped to 0..100) to the running mean.
void record_host_figures(SessionRecorder& recorder, const SessionHostFigures& figures,
                         std::optional<double> steadiness_pct);

}  // namespace calmhand::desktop
