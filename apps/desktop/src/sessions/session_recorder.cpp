/*
 * Records a running session as JSON lines in its own file and hands it over for upload when it
 * ends. The recorder lives in a locked slot of the context: starting fills the slot once the first
 * line is accepted, events and verdicts then add lines and counters, and ending empties it and
 * passes the recorder on by move. Lines gather in a memory buffer and reach the file when it
 * fills, on a flush, or when the writer is destroyed or assigned over. Counters are kept beside
 * the lines, so they stay right even when a line cannot be written.
 */
#include "calmhand/desktop/sessions/session_recorder.hpp"

#include <algorithm>
#include <cmath>
#include <thread>
#include <utility>

#include "calmhand/desktop/sessions/session_upload.hpp"
#include "calmhand/platform-windows/snapshot.hpp"
#include "calmhand/support/saturating.hpp"
#include "sessions/session_json.hpp"

namespace calmhand::desktop {

const std::array<std::string_view, 13>& session_captured_fields() {
  static constexpr std::array<std::string_view, 13> fields = {
      "session_id", "app_version", "os_build", "config_snapshot", "input_interval_histogram",
      "processing_time_histogram", "inject_to_echo_histogram", "frames_over_5ms", "queue_health",
      "verdict_transitions", "degrade_and_watchdog_events", "crash_flag", "derived_steadiness_aggregates"};
  return fields;
}

namespace {

nlohmann::json captured_fields() {
  nlohmann::json list = nlohmann::json::array();
  for (std::string_view f : session_captured_fields()) list.push_back(std::string(f));
  return list;
}

// Hands the recorder to the upload on its own thread; the summary is already
// in index.jsonl, so it is discarded.
void launch_upload(SessionContext& context, SessionRecorder recorder) {
  // A std::function must be copyable but a recorder can only be moved, so copies of the job share
  // one recorder through this pointer. The first run takes it and later runs find it empty.
  auto owned = std::make_shared<std::optional<SessionRecorder>>(std::move(recorder));
  auto endpoint = context.telemetry_endpoint;
  // The job holds these pointers and not the context, so the clock and the client must outlive the
  // upload.
  Clock* clock = context.clock;
  HttpsClient* https = context.https;
  context.launch_upload([owned, endpoint, clock, https]() mutable {
    if (!owned->has_value()) return;
    SessionRecorder taken = std::move(**owned);
    owned->reset();
    upload_session_worker(std::move(taken), std::move(endpoint), false, *clock, https);
  });
}

}  // namespace

FixedHistogram standard_fixed_histogram() {
  FixedHistogram h;
  h.bounds = host::kSnapshotHistogramBoundsUs;
  return h;
}

// ---- buffered line writer -------------------------------------------------

SessionLineWriter::SessionLineWriter(Files& files, std::filesystem::path path)
    : files_(&files), path_(std::move(path)) {
  buffer_.reserve(capacity);
}

SessionLineWriter::SessionLineWriter(SessionLineWriter&& other) noexcept
    : files_(other.files_), path_(std::move(other.path_)), buffer_(std::move(other.buffer_)) {
  // A moved-from string may still hold text, and the other writer's destructor would then write
  // the same lines twice.
  other.buffer_.clear();
}

SessionLineWriter& SessionLineWriter::operator=(SessionLineWriter&& other) noexcept {
  // Lines still buffered here belong to the old path, so they are flushed before the path is
  // replaced. If that flush fails they are lost.
  if (this != &other) {
    (void)flush();
    files_ = other.files_;
    path_ = std::move(other.path_);
    buffer_ = std::move(other.buffer_);
    other.buffer_.clear();
  }
  return *this;
}

SessionLineWriter::~SessionLineWriter() { (void)flush(); }

// On failure the buffer is kept, so a later flush tries the same bytes again.
Result<void> SessionLineWriter::flush() {
  if (buffer_.empty()) return {};
  auto written = files_->append(path_, as_bytes(buffer_));
  if (!written) return written;
  buffer_.clear();
  return {};
}

Result<void> SessionLineWriter::write(std::string_view bytes) {
  // The buffer stays strictly below capacity, so this subtraction cannot wrap. With 100 bytes
  // free, 99 bytes are buffered, while 100 cause a flush first.
  if (bytes.size() < capacity - buffer_.size()) {
    buffer_.append(bytes);
    return {};
  }
  if (auto flushed = flush(); !flushed) return flushed;
  if (bytes.size() < capacity) {
    buffer_.append(bytes);
    return {};
  }
  // A piece of capacity bytes or more skips the buffer. The flush above has already written the
  // earlier lines, so order is kept.
  return files_->append(path_, as_bytes(bytes));
}

SessionRecorder::SessionRecorder(Files& file_system, std::filesystem::path file_path)
    : path(file_path), writer(file_system, std::move(file_path)), files(&file_system) {}

// ---- lines ----------------------------------------------------------------

Result<void> append_session_line(SessionLineWriter& writer, const nlohmann::json& value) {
  std::string line;
  line.reserve(128);
  if (auto serialised = append_session_json(line, value); !serialised) return serialised;
  line += '\n';
  return writer.write(line);
}

// Only the kinds "degrade" and "suspend" have a counter here; other kinds just add a line. A
// missing detail is written as null, so the key is always present.
void append_session_event(SessionRecorder& recorder, std::uint64_t t, std::string_view kind,
                          std::optional<std::string_view> detail) {
  if (kind == "degrade") recorder.degrade_events = support::saturating_add(recorder.degrade_events, 1);
  if (kind == "suspend") recorder.suspend_events = support::saturating_add(recorder.suspend_events, 1);
  nlohmann::json line = {{"type", "event"}, {"t", t}, {"kind", std::string(kind)}};
  line["detail"] = detail ? nlohmann::json(std::string(*detail)) : nlohmann::json(nullptr);
  (void)append_session_line(recorder.writer, line);
}

// Returns true only for a change. The first verdict counts as one, with a null "from": verdicts A,
// A, B give two transitions, null to A and A to B.
bool record_verdict(SessionRecorder& recorder, std::uint64_t t, Verdict verdict) {
  if (recorder.last_verdict == verdict) return false;
  recorder.verdict_transitions = support::saturating_add(recorder.verdict_transitions, 1);
  nlohmann::json line = {{"type", "verdict"}, {"t", t}, {"to", std::string(verdict_name(verdict))}};
  line["from"] = recorder.last_verdict ? nlohmann::json(std::string(verdict_name(*recorder.last_verdict)))
                                       : nlohmann::json(nullptr);
  recorder.last_verdict = verdict;
  (void)append_session_line(recorder.writer, line);
  return true;
}

// The host figures replace the previous ones, while steadiness adds up for a mean at the end.
// Values of 80, 120 and NaN give a sum of 180 over 2 readings, since 120 is clamped to 100 and NaN
// is skipped.
void record_host_figures(SessionRecorder& recorder, const SessionHostFigures& figures,
                         std::optional<double> steadiness_pct) {
  recorder.host = figures;
  if (steadiness_pct && std::isfinite(*steadiness_pct)) {
    recorder.steadiness_sum += std::clamp(*steadiness_pct, 0.0, 100.0);
    recorder.steadiness_count = support::saturating_add(recorder.steadiness_count, 1);
  }
}

// ---- start and end --------------------------------------------------------

Result<std::string> start_session(SessionContext& context, nlohmann::json config) {
  auto slot = context.slot->lock();
  if (slot.poisoned()) return fail(Error::other(std::string(poisoned_lock_text)));
  if (slot->has_value()) return (*slot)->session_id;

  Files& files = *context.files;
  if (auto made = files.create_folders(context.sessions_dir); !made) return fail(made.error());

  const std::uint64_t sequence = context.sequence->take();
  const std::string id = format_session_id(context.clock->unix_ms(), sequence);
  const std::filesystem::path path = context.sessions_dir / ("session-" + id + ".jsonl");
  // Creates the file or truncates one left by an earlier run.
  if (auto created = files.write(path, ByteView{}); !created) return fail(created.error());

  SessionRecorder recorder(files, path);
  // The clock is read again, so this may differ from the time inside the id.
  recorder.started_at_ms = context.clock->unix_ms();
  recorder.session_id = id;
  recorder.app_version = context.app_version;
  recorder.os_build = context.os_build;
  recorder.platform_kind = context.platform_kind;
  recorder.sessions_dir = context.sessions_dir;

  // This must stay the first line of the file: when the whole trace is too large to send, the
  // upload keeps this line alone.
  const nlohmann::json start = {
      {"type", "session_start"},
      {"session_id", id},
      {"app_version", context.app_version},
      {"os_build", context.os_build},
      {"platform_kind", context.platform_kind},
      {"started_at_ms", recorder.started_at_ms},
      {"captured_fields", captured_fields()},
      {"config", std::move(config)},
  };
  // On failure the recorder is released here, which flushes and closes the
  // file; it stays in the folder and the slot stays empty.
  if (auto written = append_session_line(recorder.writer, start); !written) return fail(written.error());

  slot->emplace(std::move(recorder));
  return id;
}

namespace {

struct TakenSession {
  std::optional<SessionRecorder> recorder;
  bool poisoned = false;
};

// Empties the slot under its lock; the lock is released before any upload.
TakenSession take_recorder(SessionContext& context, bool even_if_poisoned) {
  auto slot = context.slot->lock();
  TakenSession taken;
  taken.poisoned = slot.poisoned();
  // A poisoned slot keeps its recorder unless the caller asked for it regardless.
  if (taken.poisoned && !even_if_poisoned) return taken;
  taken.recorder = std::move(*slot);
  // Moving out of an optional leaves it engaged, so without this reset the next start would take
  // the emptied recorder for a running session.
  slot->reset();
  return taken;
}

}  // namespace

void end_session(SessionContext& context) {
  TakenSession taken = take_recorder(context, false);
  if (!taken.recorder) return;
  launch_upload(context, std::move(*taken.recorder));
}

void end_session_on_refusal(SessionContext& context) {
  TakenSession taken = take_recorder(context, true);
  if (!taken.recorder) return;
  if (taken.poisoned) return;  // released here: flushed and closed, never uploaded
  launch_upload(context, std::move(*taken.recorder));
}

UploadLauncher detached_thread_launcher() {
  return [](std::function<void()> job) {
    try {
      // The thread gets a copy of the job. If no thread can be started, the original still shares
      // the recorder and runs here, blocking the caller until the upload ends.
      std::thread(job).detach();
    } catch (const std::system_error&) {
      job();
    }
  };
}

}  // namespace calmhand::desktop
