#pragma once
// Reading diag.jsonl back in tests: the "event" text of every line, host
// and desktop lines alike, in file order.

#include <filesystem>
#include <string>
#include <vector>

namespace calmhand::host::sim {

// The event texts of the file; a line that is not a JSON object with a
// string "event" gives an empty text. A missing file gives no lines.
std::vector<std::string> diag_event_texts(const std::filesystem::path& diag_file);

}  // namespace calmhand::host::sim
