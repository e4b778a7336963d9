/*
 * Converts feedback events and the outbox records that wrap them to JSON and back.
 * write_feedback_event serves two uses: feedback_event_json returns the event alone, as the body
 * an upload posts, and build_record_json nests it under "event" beside the retry fields and the
 * retention. write_feedback_record stores that text on disk and parse_feedback_record reads it
 * back. The event's keys are spelled out in both its writer and its reader, so the two must change
 * together.
 */
#include "calmhand/desktop/feedback/feedback_record.hpp"

#include "calmhand/support/atomic_write.hpp"
#include "calmhand/support/json.hpp"

namespace calmhand::desktop {

Result<void> write_froze_or_crashed_field(json::ObjectWriter& writer, bool froze_or_crashed) {
  auto key = writer.key("frozeOrCrashed");
  // The value is appended straight to the buffer behind the writer, so returning here keeps a bare
  // true or false out of the text when the key was refused.
  if (!key) return key;
  writer.out().append(froze_or_crashed ? "true" : "false");
  return {};
}

void write_feedback_event(std::string& out, const FeedbackEvent& e) {
  json::ObjectWriter w(out);
  w.field("clientFeedbackId", e.client_feedback_id)
      .field("clientSessionId", e.client_session_id)
      .field("name", e.name)
      .field("launched", e.launched)
      .field("cursorEffect", e.cursor_effect)
      .field("comparisonContext", e.comparison_context);
  (void)write_froze_or_crashed_field(w, e.froze_or_crashed);
  w.field("message", e.message)
      .field("os", e.os)
      .field("appVersion", e.app_version)
      .field("diagnostics", e.diagnostics);
}

std::string feedback_event_json(const FeedbackEvent& event) {
  std::string out;
  write_feedback_event(out, event);
  return out;
}

namespace {

// Empty when the writer was misused, which would leave broken JSON.
std::optional<std::string> build_record_json(const FeedbackOutboxRecord& record) {
  std::string out;
  json::ObjectWriter w(out);
  // The key goes first; write_feedback_event then adds the event object as its value, through its
  // own writer on the same buffer.
  if (!w.key("event")) return std::nullopt;
  write_feedback_event(out, record.event);
  w.field("created_at_ms", record.created_at_ms)
      .field("attempt_count", record.attempt_count)
      .field("next_attempt_ms", record.next_attempt_ms);
  if (!write_retention_field(w, record.retention)) return std::nullopt;
  // Closed by hand because the text goes into the returned optional while w is still in scope; the
  // misuse check follows so that it covers the close too.
  w.close();
  if (w.misused()) return std::nullopt;
  return out;
}

}  // namespace

std::string feedback_record_json(const FeedbackOutboxRecord& record) {
  return build_record_json(record).value_or(std::string());
}

Result<void> write_feedback_record(Files& files, const std::filesystem::path& path,
                                   const FeedbackOutboxRecord& record) {
  // The text is built whole before the file system is touched, so a record that fails here leaves
  // the file at path as it was.
  auto text = build_record_json(record);
  if (!text) return fail(Error::other("feedback record could not be written as JSON"));
  return write_file_atomically(files, path, std::string_view(*text));
}

// Only the keys and their types are settled here; allowed values and lengths are checked by
// validate_feedback_event when the user submits.
Result<FeedbackEvent> read_feedback_event(const json::Node& node) {
  FeedbackEvent e;
  auto ok = json::read_object(node, "struct FeedbackEvent",
                              {
                                  json::required("clientFeedbackId", e.client_feedback_id),
                                  json::required("clientSessionId", e.client_session_id),
                                  json::optional("name", e.name),
                                  json::required("launched", e.launched),
                                  json::required("cursorEffect", e.cursor_effect),
                                  json::required("comparisonContext", e.comparison_context),
                                  json::required("frozeOrCrashed", e.froze_or_crashed),
                                  json::optional("message", e.message),
                                  json::optional("os", e.os),
                                  json::optional("appVersion", e.app_version),
                                  json::optional("diagnostics", e.diagnostics),
                              });
  if (!ok) return fail(ok.error());
  return e;
}

Result<void> read_feedback_retention(const json::Node& node, Retention& out) { return read_retention(node, out); }

// load_feedback_records deletes a file whose text fails here, so renaming a key or adding a
// required one would discard reports already queued on disk.
Result<FeedbackOutboxRecord> parse_feedback_record(std::string_view text) {
  FeedbackOutboxRecord r;
  auto ok = json::parse_object(text, "struct FeedbackOutboxRecord",
                               {
                                   json::nested("event", true, r.event, read_feedback_event),
                                   json::required("created_at_ms", r.created_at_ms),
                                   json::required("attempt_count", r.attempt_count),
                                   json::required("next_attempt_ms", r.next_attempt_ms),
                                   json::custom("retention", true,
                                                [&r](const json::Node& n) {
                                                  return read_feedback_retention(n, r.retention);
                                                }),
                               });
  if (!ok) return fail(ok.error());
  return r;
}

}  // namespace calmhand::desktop
