/*
 * Walks text one UTF-8 sequence at a time. A decoded length of 0 marks an invalid sequence, which
 * one function replaces and the other treats as not blank.
 */
#include "sessions/session_utf8.hpp"

#include "calmhand/support/utf8.hpp"

namespace calmhand::desktop::utf8 {

namespace {

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

std::string with_replacement(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const support::Utf8Sequence seq = support::decode_utf8(text, i);
    if (seq.length == 0) {
      out += "\xEF\xBF\xBD";
      // Steps over the broken bytes only, so the bytes "a", FF, "b" give "a", U+FFFD, "b".
      i += seq.valid_prefix;
    } else {
      out.append(text.substr(i, seq.length));
      i += seq.length;
    }
  }
  return out;
}

bool is_blank(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const support::Utf8Sequence seq = support::decode_utf8(text, i);
    // The first character that is not white space settles the answer; empty text never gets here
    // and counts as blank.
    if (seq.length == 0 || !is_white_space(seq.value)) return false;
    i += seq.length;
  }
  return true;
}

}  // namespace calmhand::desktop::utf8
