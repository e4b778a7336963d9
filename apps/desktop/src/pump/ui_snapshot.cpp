/*
 * Builds the JSON text the pump sends to the page from one UiSnapshot. The field names are what
 * the page receives, so renaming one changes the payload even though the code still compiles.
 */
#include "calmhand/desktop/pump/ui_snapshot.hpp"

#include "calmhand/engine-host-core/engine.hpp"
#include "calmhand/support/json.hpp"

namespace calmhand::desktop {

// An index outside the table gives the key for kVerdictCantConfirm, so the lookup stays within
// bounds.
std::string_view verdict_key(std::uint8_t verdict) {
  return verdict < kVerdictKeys.size() ? kVerdictKeys[verdict] : kVerdictKeys[kVerdictCantConfirm];
}

void serialize_steadiness_pct(std::string& out, double steadiness_pct) {
  // The shared float form already writes null for what is not finite.
  json::append_f64(out, steadiness_pct);
}

std::string serialize_snapshot_payload(const UiSnapshot& s) {
  std::string out;
  {
    // The writer has its own block and is destroyed before out is returned.
    json::ObjectWriter w(out);
    w.field("verdict_key", verdict_key(s.verdict));
    w.field("armed", s.armed);
    w.field("disarmed_reason", s.disarmed_reason);
    w.field("enabled", s.enabled);
    w.field("preset", engine::preset_name(s.preset));
    w.field("precision", s.precision);
    // Written by hand through w.out() so that the number goes through serialize_steadiness_pct.
    if (w.key("steadiness_pct")) serialize_steadiness_pct(w.out(), s.steadiness_pct);
    w.field("tremor_drop_db", s.tremor_drop_db);
    w.field("intent_gain", s.intent_gain);
    w.field("proves_steadiness", s.proves_steadiness);
    w.field("echo_mismatches", s.echo_mismatches);
    w.field("echo_starvations", s.echo_starvations);
    w.field("suspensions", s.suspensions);
    w.field("platform_kind", s.platform_kind);
    w.field("dev_shell", s.dev_shell);
    w.field("quit_hotkey", s.quit_hotkey);
    w.field("pause_hotkey", s.pause_hotkey);
  }
  return out;
}

}  // namespace calmhand::desktop
