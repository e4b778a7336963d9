#pragma once
// Storing the user's answer and acting on it. Acceptance starts a session;
// refusal ends the running one and stops its recording whatever happens to
// the file write, so a failed write can never leave a withdrawn consent
// recording. This is the only way consent.json is written.

#include <filesystem>
#include <functional>

#include <nlohmann/json.hpp>

#include "calmhand/desktop/local_state/consent.hpp"
#include "calmhand/desktop/sessions/session_recorder.hpp"
#include "calmhand/support/clock.hpp"
#include "calmhand/support/files.hpp"
#include "calmhand/support/result.hpp"

namespace calmhand::desktop {

struct ConsentDecisionContext {
  std::filesystem::path app_data_dir;
  Files* files = &real_files();
  Clock* clock = &real_clock();
  SessionContext* sessions = nullptr;
  // The settings snapshot handed to a new session as its configuration.
  std::function<nlohmann::json()> settings_snapshot;
};

// Writes consent.json (decided, the answer, now, copy version 3) with a plain
// whole-file write, then:
// - accepted: starts a session (an error of the write or of the start is the
//   result; a failed write starts nothing);
// - refused: ends the running session first, then reports a failed write;
//   after a failed write the refusal is stored atomically instead, or, if
//   that fails too, consent.json is removed (undecided: asked again).
// Succeeds with the record now in force.
Result<ConsentState> decide_consent(ConsentDecisionContext& context, bool accepted);

}  // namespace calmhand::desktop
