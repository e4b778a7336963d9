#pragma once
// The text rules of the session records beyond plain validity (which is
// support::is_valid_utf8): blank lines of the index are those of Unicode
// white space only, and a file name shown on the page has its invalid
// sequences replaced.

#include <string>
#include <string_view>

namespace calmhand::desktop::utf8 {

// Every invalid sequence (the longest prefix of a valid one, or one byte)
// becomes U+FFFD.
std::string with_replacement(std::string_view text);

// True when the (valid UTF-8) text is empty or holds only characters of the
// Unicode White_Space property.
bool is_blank(std::string_view text);

}  // namespace calmhand::desktop::utf8
