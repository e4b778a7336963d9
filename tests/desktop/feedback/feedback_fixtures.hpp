#pragma once
// Shared helpers of the feedback suites: reports with chosen ids, a valid
// form, and an outbox in a temporary folder with its diagnostic lines.

#include <memory>
#include <string>

#include "../local_state/local_state_fixtures.hpp"
#include "calmhand/desktop/feedback/feedback_outbox.hpp"
#include "calmhand/desktop/feedback/feedback_submit.hpp"
#include "calmhand/support/json.hpp"

namespace calmhand::desktop::testing {

inline const Uuid kThisRun = uuid("11111111-2222-4333-8444-555555555555");
inline const Uuid kCrashedRun = uuid("99999999-8888-4777-8666-555555555555");

inline FeedbackEvent test_report(const Uuid& id, std::string cursor_effect = "better", bool froze = false) {
  FeedbackEvent e;
  e.client_feedback_id = id;
  e.client_session_id = kThisRun;
  e.name = "Ada";
  e.launched = true;
  e.cursor_effect = std::move(cursor_effect);
  e.comparison_context = "not_sure";
  e.froze_or_crashed = froze;
  e.message = "The pointer sticks near the taskbar.";
  return e;
}

inline FeedbackPayload valid_form() {
  FeedbackPayload p;
  p.name = "Ada";
  p.launched = true;
  p.cursor_effect = "better";
  p.comparison_context = "not_sure";
  p.froze_or_crashed = false;
  p.message = "Much calmer now.";
  p.attach_diagnostics = false;
  return p;
}

// The clientFeedbackId of a POSTed body.
inline std::string feedback_id_of(std::string_view body) {
  auto node = json::parse_value(body);
  if (!node || !node->contains("clientFeedbackId")) return {};
  return (*node)["clientFeedbackId"].get<std::string>();
}

inline std::string record_name(const Uuid& id) { return "feedback-" + id.to_string() + ".json"; }

}  // namespace calmhand::desktop::testing
