#pragma once
// What the page shows of the host: the payload of "host://snapshot".
//
// Every value comes from the pump's latest host status; nothing is computed
// here. Equality is field by field with plain double comparison, which is
// exactly the rule the pump needs: a value that is not a number equals
// nothing (so such a snapshot is re-sent at every evaluation), while an
// infinity equals itself.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace calmhand::desktop {

// The user-facing state, in index order; the host reports the index.
inline constexpr std::array<std::string_view, 5> kVerdictKeys = {"helping", "ready", "partial", "paused",
                                                                 "cant_confirm"};
inline constexpr std::uint8_t kVerdictCantConfirm = 4;

// The key of a verdict index; an index the host should never send reads as
// "cant_confirm", the state that promises nothing.
std::string_view verdict_key(std::uint8_t verdict);

struct UiSnapshot {
  std::uint8_t verdict = kVerdictCantConfirm;
  bool armed = false;
  std::optional<std::string> disarmed_reason;
  bool enabled = false;
  std::uint8_t preset = 0;
  bool precision = false;
  double steadiness_pct = 0.0;
  std::optional<double> tremor_drop_db;
  std::optional<double> intent_gain;
  bool proves_steadiness = false;
  std::uint64_t echo_mismatches = 0;
  std::uint64_t echo_starvations = 0;
  std::uint64_t suspensions = 0;
  std::string platform_kind;
  bool dev_shell = false;
  std::optional<std::string> quit_hotkey;
  std::optional<std::string> pause_hotkey;

  friend bool operator==(const UiSnapshot&, const UiSnapshot&) = default;
};

// The percentage as the page gets it: a number, or null when not finite.
void serialize_steadiness_pct(std::string& out, double steadiness_pct);

// The 17 keys, compact, in their fixed order; non-finite numbers as null.
std::string serialize_snapshot_payload(const UiSnapshot& snapshot);

}  // namespace calmhand::desktop
