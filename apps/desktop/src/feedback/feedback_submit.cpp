#include "calmhand/desktop/feedback/feedback_submit.hpp"

#include <array>

#include "calmhand/support/atomic_write.hpp"
#include "calmhand/support/json.hpp"
#include "calmhand/support/unicode_trim.hpp"
#include "calmhand/support/utf8.hpp"

namespace calmhand::desktop {

namespace {

constexpr std::array<std::string_view, 3> kCursorEffects = {"worse", "better", "no_change"};
constexpr std::array<std::string_view, 3> kComparisonContexts = {"not_sure", "zeduziravud", "raw_mouse"};
constexpr std::string_view kInvalidPayload = "invalid feedback payload";
constexpr std::string_view kRetainedHigherPriority = "feedback queue retained higher-priority reports";

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& names, std::string_view value) {
  for (auto name : names) {
    if (name == value) return true;
  }
  return false;
}

bool within(const std::optional<std::string>& text, std::size_t max_units) {
  return !text || utf16_length(*text) <= max_units;
}

FeedbackErrorKind kind_of(const Error& error) {
  return error.is(ErrorKind::invalid_input) ? FeedbackErrorKind::invalid : FeedbackErrorKind::server;
}

// What the enqueue did, for the answer.
struct Enqueued {
  // The durable write succeeded but the prune after it failed.
  std::optional<Error> prune_error;
  // The survival check could not be made, though the record must be there.
  std::optional<Error> check_error;
};

// Stores the record unless a file of its id exists, then prunes and checks
// that the new record survived. Holds the outbox lock throughout.
Result<Enqueued> enqueue_feedback(Outbox& outbox, const FeedbackEvent& event, Retention retention,
                                  std::uint64_t now_ms) {
  auto guard = outbox.lock().lock();  // an abandoned lock is used all the same
  Files& files = outbox.files();
  const auto path = outbox.record_path(event.client_feedback_id);
  if (files.info(path)) return Enqueued{};  // already queued: nothing to write

  const FeedbackOutboxRecord record{event, now_ms, 0, now_ms, retention};
  auto written = write_feedback_record(files, path, record);
  if (!written) return fail(written.error());
  outbox.pending.store(true);

  Enqueued result;
  auto pruned = prune_feedback_outbox(outbox, now_ms);
  if (!pruned) result.prune_error = pruned.error();
  auto still_there = files.info(path);
  if (still_there) return result;
  if (still_there.error().is(ErrorKind::not_found)) {
    return fail(Error::storage_full(std::string(kRetainedHigherPriority)));
  }
  // The check itself failed. A prune that completed without deleting
  // anything cannot have removed the record, so it is queued.
  if (pruned && pruned->deleted_for_age == 0 && pruned->deleted_for_limits == 0) {
    result.check_error = still_there.error();
    return result;
  }
  // Whether it survived is unknown: the report is withdrawn so that the
  // failure the user sees is true and a second Send is no duplicate. When
  // even that fails the file is still there and a pass will deliver it.
  auto withdrawn = files.remove_file(path);
  if (withdrawn || withdrawn.error().is(ErrorKind::not_found)) {
    return fail(Error::other(still_there.error().text()));
  }
  result.check_error = still_there.error();
  return result;
}

}  // namespace

Result<FeedbackPayload> read_feedback_payload(const json::Node& node) {
  FeedbackPayload p;
  auto ok = json::read_object(node, "struct FeedbackPayload",
                              {
                                  json::required("name", p.name),
                                  json::required("launched", p.launched),
                                  json::required("cursorEffect", p.cursor_effect),
                                  json::required("comparisonContext", p.comparison_context),
                                  json::required("frozeOrCrashed", p.froze_or_crashed),
                                  json::required("message", p.message),
                                  json::required("attachDiagnostics", p.attach_diagnostics),
                              });
  if (!ok) return fail(ok.error());
  return p;
}

std::size_t utf16_length(std::string_view utf8) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < utf8.size();) {
    const auto seq = support::decode_utf8(utf8, i);
    if (seq.length == 0) {
      ++units;
      ++i;
      continue;
    }
    units += seq.value >= 0x10000 ? 2 : 1;
    i += seq.length;
  }
  return units;
}

std::optional<std::string> trim_to_option(std::string_view text) {
  const auto trimmed = support::trim_unicode_white_space(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

Retention feedback_retention(std::string_view cursor_effect, bool froze_or_crashed) {
  return cursor_effect == "worse" || froze_or_crashed ? Retention::critical : Retention::normal;
}

Result<void> validate_feedback_event(const FeedbackEvent& e) {
  const bool ok = one_of(kCursorEffects, e.cursor_effect) && one_of(kComparisonContexts, e.comparison_context) &&
                  within(e.name, kFeedbackNameMax) && within(e.message, kFeedbackMessageMax) &&
                  within(e.os, kFeedbackOsMax) && within(e.app_version, kFeedbackAppVersionMax);
  if (!ok) return fail(Error::invalid_input(std::string(kInvalidPayload)));
  return {};
}

std::string_view feedback_error_text(FeedbackErrorKind kind) {
  return kind == FeedbackErrorKind::invalid ? "invalid" : "server";
}

nlohmann::json answer_json(const FeedbackAnswer& answer) {
  if (answer) return nullptr;
  return std::string(feedback_error_text(answer.error()));
}

FeedbackAnswer submit_feedback(const FeedbackPayload& payload, const FeedbackSubmitContext& context) {
  // A freeze or crash is reported against the run it happened in, when
  // start-up knows that run.
  std::optional<Uuid> session_id = context.current_session_id;
  if (payload.froze_or_crashed && context.crashed_session_id) session_id = context.crashed_session_id;
  if (!session_id) return tl::unexpected(FeedbackErrorKind::server);

  FeedbackEvent event;
  event.client_feedback_id = context.new_id ? context.new_id() : Uuid::random_v4();
  event.client_session_id = *session_id;
  event.name = trim_to_option(payload.name);
  event.launched = payload.launched;
  event.cursor_effect = payload.cursor_effect;
  event.comparison_context = payload.comparison_context;
  event.froze_or_crashed = payload.froze_or_crashed;
  event.message = trim_to_option(payload.message);
  if (payload.attach_diagnostics) {
    event.os = context.os_build;
    event.app_version = context.app_version;
  }

  if (!context.queue) return tl::unexpected(FeedbackErrorKind::server);
  Outbox& outbox = *context.queue;
  const std::uint64_t now_ms = (context.clock != nullptr ? *context.clock : real_clock()).unix_ms();

  if (auto valid = validate_feedback_event(event); !valid) return tl::unexpected(kind_of(valid.error()));

  Result<Enqueued> enqueued = fail(Error::other("feedback enqueue failed"));
  try {
    enqueued = enqueue_feedback(outbox, event, feedback_retention(event.cursor_effect, event.froze_or_crashed), now_ms);
  } catch (const std::exception& e) {
    enqueued = fail(Error::other(e.what()));
  } catch (...) {
  }
  if (!enqueued) return tl::unexpected(kind_of(enqueued.error()));

  const auto log = [&](std::string_view what, const Error& error) {
    const std::string line = std::string(what) + error.text();
    if (context.diag) {
      context.diag(line);
    } else {
      outbox.report(line);
    }
  };
  // The record is on disk and a later pass delivers it: a failure answer
  // here would only make the user send it twice.
  if (enqueued->prune_error) log("feedback queue prune failed: ", *enqueued->prune_error);
  if (enqueued->check_error) log("feedback queue check failed: ", *enqueued->check_error);

  if (context.start_delivery) {
    FeedbackFlushJob job;
    job.outbox = context.queue;
    job.endpoint = context.endpoint;
    job.running = context.flush_running;
    context.start_delivery(std::move(job));
  }
  return {};
}

}  // namespace calmhand::desktop
