#pragma once
// UTF-8 checks for the session records: the index must be valid UTF-8 as a
// whole, blank lines are those of Unicode white space only, and a file name
// shown on the page has invalid sequences replaced.

#include <string>
#include <string_view>

namespace calmhand::desktop::utf8 {

bool is_valid(std::string_view text);

// Every invalid sequence (the longest prefix of a valid one, or one byte)
// becomes U+FFFD.
std::string with_replacement(std::string_view text);

// True when the (valid UTF-8) text is empty or holds only characters of the
// Unicode White_Space property.
bool is_blank(std::string_view text);

}  // namespace calmhand::desktop::utf8
