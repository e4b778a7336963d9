#pragma once
// The desktop side's diagnostic lines in the host's diag.jsonl: one
// {"event":...,"t":...} line per background failure. Never fails its caller.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "calmhand/support/clock.hpp"
#include "calmhand/support/files.hpp"

namespace calmhand::desktop {

// Where background code reports its failures; tests capture the lines.
using DiagSink = std::function<void(std::string_view message)>;

// The line as written, line feed included: keys in byte order.
std::string app_diag_line(std::string_view message, std::uint64_t unix_ms);

// Appends one line to `diag_file`, creating the file but never its folder.
// Every failure is swallowed.
void append_app_diag_to(Files& files, const std::filesystem::path& diag_file, const Clock& clock,
                        std::string_view message) noexcept;

// The host's platform data folder, which holds diag.jsonl.
std::filesystem::path app_diag_data_dir();

// append_app_diag_to on diag.jsonl in the platform data folder.
void append_app_diag(std::string_view message) noexcept;

// A sink that calls append_app_diag.
DiagSink app_diag_sink();

}  // namespace calmhand::desktop
