#pragma once
// The user's answer about detailed session summaries: ConsentState, its
// file consent.json (pretty-printed) in the app data folder, and its compact
// form for the page. Loading never fails: anything unusable reads as the
// undecided record.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "calmhand/support/files.hpp"
#include "calmhand/support/result.hpp"

namespace calmhand::desktop {

// The version of the consent text the page shows.
inline constexpr std::uint32_t current_consent_copy_version = 3;
inline constexpr std::string_view consent_file_name = "consent.json";
// The file is about a hundred bytes; anything larger is not a consent record.
inline constexpr std::uint64_t consent_file_max_bytes = 65'536;

struct ConsentState {
  bool decided = false;
  bool accepted = false;
  std::uint64_t decided_at_ms = 0;
  std::uint32_t copy_version = current_consent_copy_version;
  bool operator==(const ConsentState&) const = default;
};

// decided false, accepted false, decided_at_ms 0, copy_version 3.
constexpr ConsentState undecided_consent() { return ConsentState{}; }

// A stored answer holds only for the current text; otherwise the user is
// asked again.
constexpr bool answered_current_copy(const ConsentState& s) {
  return s.decided && s.copy_version == current_consent_copy_version;
}

// The strict reader (all four keys required). The error names
// "struct ConsentState".
Result<ConsentState> parse_consent_state(std::string_view text);

// consent.json in `app_data_dir` (one leading UTF-8 byte-order mark is
// skipped: a person may have edited it), or the undecided record on any
// problem, a file over consent_file_max_bytes included.
ConsentState load_consent(Files& files, const std::filesystem::path& app_data_dir);

// {"decided":..,"accepted":..,"decided_at_ms":..,"copy_version":..}
std::string write_consent_compact(const ConsentState& state);

// The page's answer for get_consent and decide_consent: the compact record,
// or the command's error unchanged.
Result<std::string> serialize_consent_state(const Result<ConsentState>& result);

// A pretty-printed JSON object: one member per line, two spaces per depth.
// Construction writes the opening brace and enters depth 1.
class PrettyJsonObjectWriter {
 public:
  explicit PrettyJsonObjectWriter(std::string& out);

  void write_pretty_bool_field(std::string_view key, bool value);
  void write_pretty_decided_at(std::uint64_t value);
  void write_pretty_copy_version(std::uint32_t value);
  void end_pretty_json_object();

 private:
  void begin_member(std::string_view key);
  void indent();

  std::string* out_;
  int depth_ = 1;
  bool has_member_ = false;
};

// The exact bytes of consent.json for a record: four key lines, no line
// break after the closing brace.
std::string consent_file_text(const ConsentState& state);

}  // namespace calmhand::desktop
