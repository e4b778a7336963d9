#pragma once
// What the Win32 replace exposes to its tests: the size of the rename
// request it hands to the system, and the note it writes the first time in
// a process that it takes the older move instead.

#include <cstddef>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>

namespace calmhand::detail {

// Bytes of the rename information for a target name of `name_units` UTF-16
// units: the whole structure (its one-character name array holds the
// terminating null) plus the name.
std::size_t rename_info_bytes(std::size_t name_units);

// One line the first time, nothing after: a field log shows which way the
// replaces of this process go without a line per write.
class FallbackNote {
 public:
  explicit FallbackNote(std::FILE* out) : out_(out) {}
  void note(const std::string& reason);
  std::optional<std::string> reason() const;

 private:
  std::FILE* out_;
  mutable std::mutex mutex_;
  std::optional<std::string> reason_;
};

// The process's note, writing to standard error.
FallbackNote& replace_fallback_note();

}  // namespace calmhand::detail
