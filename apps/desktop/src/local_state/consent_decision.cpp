#include "calmhand/desktop/local_state/consent_decision.hpp"

#include "calmhand/support/atomic_write.hpp"

namespace calmhand::desktop {

namespace {

Result<void> store_consent(ConsentDecisionContext& context, const ConsentState& state) {
  Files& files = *context.files;
  if (auto made = files.create_folders(context.app_data_dir); !made) return made;
  // A plain whole-file write: the file is small and read whole; a torn
  // write loads as undecided and the user is asked again.
  return files.write(context.app_data_dir / consent_file_name, as_bytes(consent_file_text(state)));
}

// A refusal that could not be stored must not survive as an earlier
// acceptance, or the next start would record and upload without asking:
// try the whole file again through a temporary file, and failing that
// remove it, so the next start finds no answer and asks again.
void keep_refusal_from_reading_as_acceptance(ConsentDecisionContext& context, const ConsentState& refusal) {
  Files& files = *context.files;
  const auto path = context.app_data_dir / consent_file_name;
  if (write_file_atomically(files, path, std::string_view(consent_file_text(refusal)))) return;
  (void)remove_file_if_present(files, path);
}

}  // namespace

Result<ConsentState> decide_consent(ConsentDecisionContext& context, bool accepted) {
  const ConsentState state{true, accepted, context.clock->unix_ms(), current_consent_copy_version};
  const Result<void> stored = store_consent(context, state);

  if (!accepted) {
    // The refusal takes effect even when it could not be stored.
    if (context.sessions != nullptr) end_session_on_refusal(*context.sessions);
    if (!stored) {
      keep_refusal_from_reading_as_acceptance(context, state);
      return fail(stored.error());
    }
    return state;
  }

  if (!stored) return fail(stored.error());
  if (context.sessions != nullptr) {
    nlohmann::json config = context.settings_snapshot ? context.settings_snapshot() : nlohmann::json::object();
    auto started = start_session(*context.sessions, std::move(config));
    if (!started) return fail(started.error());
  }
  return state;
}

}  // namespace calmhand::desktop
