#pragma once
// One feedback report in its two forms: the FeedbackEvent, which is the
// body POSTed to the feedback endpoint, and the record file of the
// feedback outbox that wraps it with its delivery state. Both are compact
// JSON whose keys keep their declared order; absent texts are written as
// null so that every key is always there.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "calmhand/desktop/outbox/retention.hpp"
#include "calmhand/support/files.hpp"
#include "calmhand/support/result.hpp"
#include "calmhand/support/uuid.hpp"

namespace calmhand::json {
class ObjectWriter;
struct Node;
}  // namespace calmhand::json

namespace calmhand::desktop {

struct FeedbackEvent {
  Uuid client_feedback_id;
  Uuid client_session_id;
  std::optional<std::string> name;
  bool launched = false;
  std::string cursor_effect;
  std::string comparison_context;
  bool froze_or_crashed = false;
  std::optional<std::string> message;
  std::optional<std::string> os;
  std::optional<std::string> app_version;
  // Never filled by this program; a value read from a stored record is
  // kept and sent as read.
  std::optional<std::string> diagnostics;

  friend bool operator==(const FeedbackEvent&, const FeedbackEvent&) = default;
};

// What one file of the feedback outbox holds.
struct FeedbackOutboxRecord {
  FeedbackEvent event;
  std::uint64_t created_at_ms = 0;
  std::uint32_t attempt_count = 0;
  std::uint64_t next_attempt_ms = 0;
  Retention retention = Retention::normal;

  friend bool operator==(const FeedbackOutboxRecord&, const FeedbackOutboxRecord&) = default;
};

// Writes "frozeOrCrashed":<bool> into an open object.
Result<void> write_froze_or_crashed_field(json::ObjectWriter& writer, bool froze_or_crashed);

// The eleven keys in order, absent texts as null; appended to `out`.
void write_feedback_event(std::string& out, const FeedbackEvent& event);
std::string feedback_event_json(const FeedbackEvent& event);

// event, created_at_ms, attempt_count, next_attempt_ms, retention.
std::string feedback_record_json(const FeedbackOutboxRecord& record);

// Stores the record's bytes at `path` through the atomic writer: a reader
// sees the old complete file or the new one.
Result<void> write_feedback_record(Files& files, const std::filesystem::path& path,
                                   const FeedbackOutboxRecord& record);

// Strict readers: required keys, a repeated key rejected, unknown keys
// skipped. The event's texts are not checked against the form's rules.
Result<FeedbackEvent> read_feedback_event(const json::Node& node);
Result<void> read_feedback_retention(const json::Node& node, Retention& out);

// The whole record from a file's bytes: one JSON object with only white
// space around it. Any input is safe to give it.
Result<FeedbackOutboxRecord> parse_feedback_record(std::string_view text);

}  // namespace calmhand::desktop
