#pragma once
// Whole-file replacement for every record kept for delivery: a reader, or
// the next start after a crash or power loss, finds either the old file or
// the complete new one, never a mixture.

#include <filesystem>
#include <string>

#include "calmhand/support/files.hpp"
#include "calmhand/support/result.hpp"

namespace calmhand {

// Text that every temporary name contains and no record file name does;
// the start-up sweep recognises leftovers by it.
inline constexpr std::string_view temp_marker = ".tmp-";

// The temporary name beside `target` for one write: the extension (text
// after the last "." when the text before it is not empty) is replaced by
// "tmp-" and `uuid_text`; a name without extension gets "." and that
// appended. event-1.json -> event-1.tmp-U, a.b.c -> a.b.tmp-U, marker ->
// marker.tmp-U, .hidden -> .hidden.tmp-U.
std::filesystem::path temp_path_for(const std::filesystem::path& target, std::string_view uuid_text);

// Writes `bytes` to a fresh temporary file beside `target` (named with a new
// random UUID), flushes it, moves it over `target` with replace and
// write-through, then flushes the folder as a best effort. Takes no lock:
// callers writing one target from several threads serialise themselves.
// On failure the target is unchanged and the temporary file (if created)
// stays for the sweep. A failed move is of kind other.
Result<void> write_file_atomically(Files& files, const std::filesystem::path& target, ByteView bytes);
inline Result<void> write_file_atomically(Files& files, const std::filesystem::path& target,
                                          std::string_view text) {
  return write_file_atomically(files, target, as_bytes(text));
}

// Deletes every entry of `folder` whose name contains ".tmp-" (names only:
// type, size and age are not looked at). Entries whose names are not valid
// Unicode are skipped; an entry gone before its deletion is fine. Returns
// the listing error, or the first deletion error (a folder entry cannot be
// deleted as a file), and then examines nothing after it. Only while no
// writer uses the folder.
Result<void> sweep_stale_temp_files(Files& files, const std::filesystem::path& folder);

// Deletes the temporary files that failed writes of `target` left beside it
// (every name beginning with its temporary prefix), as a best effort. Only
// for a target that has a single writer, right after its own failed write:
// any temporary of it found then is a leftover.
void remove_leftover_temporaries(Files& files, const std::filesystem::path& target);

// Deletes a file; a missing file counts as success. Any other error is
// returned unchanged.
Result<void> remove_file_if_present(Files& files, const std::filesystem::path& path);

}  // namespace calmhand
