/*
 * Checks the JSON text made from a UiSnapshot, the snapshot's equality and the names of its
 * verdicts. The payload is compared as one whole string, so key order, number format and the
 * spelling of null all count. The payload and equality tests start from a fresh helping() value,
 * so a change made in one place does not reach another.
 */
#include "calmhand/desktop/pump/ui_snapshot.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace calmhand::desktop {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::nan("");

// The payload test also relies on the fields left unset here: precision and dev_shell come out as
// false, echo_starvations as 0 and disarmed_reason as null.
UiSnapshot helping() {
  UiSnapshot s;
  s.verdict = 0;
  s.armed = true;
  s.enabled = true;
  s.preset = 3;
  // A whole number keeps its fraction in the payload: 61.0, not 61.
  s.steadiness_pct = 61.0;
  s.tremor_drop_db = 8.25;
  s.intent_gain = 0.8;
  s.proves_steadiness = true;
  s.echo_mismatches = 2;
  s.suspensions = 1;
  s.platform_kind = "windows";
  s.quit_hotkey = "Ctrl+Alt+M";
  s.pause_hotkey = "Ctrl+Alt+P";
  return s;
}

TEST(UiSnapshot, WritesSeventeenKeysInOrder) {
  EXPECT_EQ(serialize_snapshot_payload(helping()),
            R"({"verdict_key":"helping","armed":true,"disarmed_reason":null,"enabled":true,)"
            R"("preset":"steady_smoother","precision":false,"steadiness_pct":61.0,"tremor_drop_db":8.25,)"
            R"("intent_gain":0.8,"proves_steadiness":true,"echo_mismatches":2,"echo_starvations":0,)"
            R"("suspensions":1,"platform_kind":"windows","dev_shell":false,"quit_hotkey":"Ctrl+Alt+M",)"
            R"("pause_hotkey":"Ctrl+Alt+P"})");
  UiSnapshot s;
  // JSON has no literal for NaN or infinity, so both come out as null, just like the unset
  // intent_gain.
  s.steadiness_pct = kNaN;
  s.tremor_drop_db = -kInf;
  s.disarmed_reason = "echo-gate";
  EXPECT_EQ(serialize_snapshot_payload(s),
            R"({"verdict_key":"cant_confirm","armed":false,"disarmed_reason":"echo-gate","enabled":false,)"
            R"("preset":"reference","precision":false,"steadiness_pct":null,"tremor_drop_db":null,)"
            R"("intent_gain":null,"proves_steadiness":false,"echo_mismatches":0,"echo_starvations":0,)"
            R"("suspensions":0,"platform_kind":"","dev_shell":false,"quit_hotkey":null,"pause_hotkey":null})");
}

TEST(UiSnapshot, EqualityFollowsTheResendRule) {
  struct Case {
    const char* what;
    void (*change)(UiSnapshot&);
    // True asks whether a value equals its own copy, false whether a difference in that field is
    // noticed.
    bool both_sides;  // applied to both snapshots, or to one only
    bool equal;
  };
  const Case cases[] = {
      {"unchanged", [](UiSnapshot&) {}, true, true},
      {"echo mismatches", [](UiSnapshot& s) { s.echo_mismatches++; }, false, false},
      {"not a number equals nothing", [](UiSnapshot& s) { s.steadiness_pct = std::nan(""); }, true, false},
      {"infinity equals itself", [](UiSnapshot& s) { s.tremor_drop_db = kInf; }, true, true},
      {"absent against present", [](UiSnapshot& s) { s.intent_gain.reset(); }, false, false},
      {"absent equals absent", [](UiSnapshot& s) { s.intent_gain.reset(); }, true, true},
      {"text byte by byte", [](UiSnapshot& s) { s.quit_hotkey = "Ctrl+Alt+m"; }, false, false},
      {"absent text", [](UiSnapshot& s) { s.pause_hotkey.reset(); }, false, false},
  };
  for (const Case& c : cases) {
    UiSnapshot a = helping();
    UiSnapshot b = helping();
    c.change(a);
    if (c.both_sides) c.change(b);
    // With NaN on both sides a == b is false, although both payloads would show null; infinity on
    // both sides compares equal.
    EXPECT_EQ(a == b, c.equal) << c.what;
  }
}

TEST(UiSnapshot, AnUnknownVerdictIndexReadsAsCantConfirm) {
  EXPECT_EQ(verdict_key(0), "helping");
  EXPECT_EQ(verdict_key(3), "paused");
  EXPECT_EQ(verdict_key(4), "cant_confirm");
  // An index far past the named verdicts must still give a fixed text.
  EXPECT_EQ(verdict_key(200), "cant_confirm");
}

}  // namespace
}  // namespace calmhand::desktop
