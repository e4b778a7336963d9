#pragma once
// The feedback form's way in: the page's payload is checked, turned into a
// FeedbackEvent, stored durably as one record of the feedback outbox and a
// delivery pass is requested. The command never touches the network.
//
// The command fills a FeedbackSubmitContext from the application state:
//
//   FeedbackSubmitContext ctx;
//   ctx.queue = host.feedback_queue;                 // may be null
//   ctx.endpoint = host.feedback_endpoint;
//   ctx.flush_running = host.feedback_flush_running;
//   ctx.current_session_id = <this run's clientSessionId, copied under the
//                             health_state lock; empty when that lock is
//                             marked by a failed holder>;
//   ctx.crashed_session_id = host.crashed_session_id;
//   ctx.os_build = host.os_build;
//   ctx.app_version = host.app_version;
//   ctx.clock = host.runtime->clock;                 // or leave the defaults
//   ctx.diag = host.runtime->diag;
//   ctx.start_delivery = [host](FeedbackFlushJob) { spawn_feedback_flush(host); };
//   reply(answer_json(submit_feedback(payload, ctx)));
//
// The flush starter runs one pass with flush_feedback_outbox (a null
// running flag leaves clearing it to the starter).

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "calmhand/desktop/feedback/feedback_outbox.hpp"
#include "calmhand/desktop/feedback/feedback_record.hpp"
#include "calmhand/desktop/local_state/app_diag.hpp"
#include "calmhand/desktop/outbox/outbox.hpp"
#include "calmhand/support/clock.hpp"
#include "calmhand/support/result.hpp"
#include "calmhand/support/uuid.hpp"

namespace calmhand::json {
struct Node;
}

namespace calmhand::desktop {

// The form as the page sends it; every key is required.
struct FeedbackPayload {
  std::string name;
  bool launched = false;
  std::string cursor_effect;
  std::string comparison_context;
  bool froze_or_crashed = false;
  std::string message;
  bool attach_diagnostics = false;

  friend bool operator==(const FeedbackPayload&, const FeedbackPayload&) = default;
};

// The command's argument: an object with the seven keys, each of its JSON
// type (texts must be strings, not null); a repeated key fails; unknown keys
// are ignored. Errors describe the expected value as "struct FeedbackPayload".
Result<FeedbackPayload> read_feedback_payload(const json::Node& node);

// Upper bounds, in UTF-16 code units.
inline constexpr std::size_t kFeedbackNameMax = 80;
inline constexpr std::size_t kFeedbackMessageMax = 4000;
inline constexpr std::size_t kFeedbackOsMax = 160;
inline constexpr std::size_t kFeedbackAppVersionMax = 160;

// Code units of the text in UTF-16: a character beyond the Basic
// Multilingual Plane counts 2. A byte that is not valid UTF-8 counts 1.
std::size_t utf16_length(std::string_view utf8);

// White_Space trimmed from both ends; empty after trimming is absent.
std::optional<std::string> trim_to_option(std::string_view text);

// Critical when the cursor got worse or the program froze or crashed.
Retention feedback_retention(std::string_view cursor_effect, bool froze_or_crashed);

// The enumerations matched exactly and the four length limits; the error is
// "invalid feedback payload" of kind invalid input.
Result<void> validate_feedback_event(const FeedbackEvent& event);

enum class FeedbackErrorKind { invalid, server };
std::string_view feedback_error_text(FeedbackErrorKind kind);  // "invalid" / "server"

// Success answers the page null; a failure the JSON string of its kind.
using FeedbackAnswer = tl::expected<void, FeedbackErrorKind>;
nlohmann::json answer_json(const FeedbackAnswer& answer);

struct FeedbackSubmitContext {
  // The feedback outbox; null when its folder could not be prepared.
  std::shared_ptr<Outbox> queue;
  // Handed to the delivery pass that a successful submission requests.
  std::shared_ptr<const std::string> endpoint;
  std::shared_ptr<std::atomic<bool>> flush_running;
  // This run's clientSessionId; empty when it could not be read (the lock
  // over the run's health state was left by a failed holder).
  std::optional<Uuid> current_session_id;
  // The run that ended without a clean exit, when start-up recovered it.
  std::optional<Uuid> crashed_session_id;
  std::string os_build;
  std::string app_version;
  // Left empty: the system clock, random version 4 ids, the outbox's sink.
  const Clock* clock = nullptr;
  std::function<Uuid()> new_id;
  DiagSink diag;
  // Starts a pass when none runs and records are pending (the flush
  // starter); called after the outbox lock is released, only on success.
  std::function<void(FeedbackFlushJob)> start_delivery;
};

// The command body. Answers, in the order their causes are checked: no
// session id to report under, or no outbox: server; an unknown enumeration
// or a limit exceeded: invalid; a failed record write: server (invalid for
// a file error of kind invalid input); the new record pruned away at once
// by older higher-priority reports: server. A record written durably whose
// prune then failed is queued and will be delivered: null, and the prune
// error goes to the diagnostic log.
FeedbackAnswer submit_feedback(const FeedbackPayload& payload, const FeedbackSubmitContext& context);

}  // namespace calmhand::desktop
