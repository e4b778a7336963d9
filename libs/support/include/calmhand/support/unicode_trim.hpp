#pragma once
// Trimming as people expect it of text they typed or pasted: every code
// point with the Unicode White_Space property counts, not only ASCII
// blanks, so a no-break space copied from a web page or an ideographic
// space typed on an East Asian layout is trimmed too. Endpoints from the
// environment and the feedback form's texts all go through this one rule.

#include <string_view>

namespace calmhand::support {

// True for the 25 code points of the White_Space property.
constexpr bool is_unicode_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The text without White_Space at either end. Bytes that are not valid
// UTF-8 are never white space, so trimming stops at them.
std::string_view trim_unicode_white_space(std::string_view text) noexcept;

}  // namespace calmhand::support
