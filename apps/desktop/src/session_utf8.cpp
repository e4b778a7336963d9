/*
 * Walks UTF-8 text one sequence at a time through a shared decoder, which the three public
 * functions use to validate, repair or test for blanks. The decoder reports length 0 for bad
 * bytes, and each caller decides what that means.
 */
#include "session_utf8.hpp"

#include <cstdint>

namespace calmhand::desktop::utf8 {

namespace {

// Decodes one scalar value at `i`. Returns the sequence length, or 0 when the
// bytes there are not a valid sequence; `valid_prefix` then holds how many
// bytes formed the start of one (at least 1).
std::size_t decode(std::string_view s, std::size_t i, char32_t& out, std::size_t& valid_prefix) {
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  const std::uint8_t b0 = byte(i);
  valid_prefix = 1;
  if (b0 < 0x80) {
    out = b0;
    return 1;
  }
  std::size_t len = 0;
  // These bounds apply to the second byte only: they shut out overlong forms after E0 and F0, and
  // values above U+10FFFF after F4.
  std::uint8_t lo = 0x80, hi = 0xBF;
  // C0 and C1 could only start overlong forms, so they fall through to the invalid case.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // Bytes E2 82 AC give 0x2, then 0x82, then 0x20AC.
  char32_t value = b0 & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    if (i + k >= s.size()) return 0;
    const std::uint8_t b = byte(i + k);
    const std::uint8_t min = k == 1 ? lo : 0x80;
    const std::uint8_t max = k == 1 ? hi : 0xBF;
    if (b < min || b > max) return 0;
    value = (value << 6) | (b & 0x3F);
    valid_prefix = k + 1;
  }
  out = value;
  return len;
}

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

bool is_valid(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t c;
    std::size_t prefix;
    const std::size_t n = decode(text, i, c, prefix);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string with_replacement(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t c;
    std::size_t prefix;
    const std::size_t n = decode(text, i, c, prefix);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // prefix is at least 1, so the loop always advances. For E2 82 41 it is 2: one U+FFFD is
      // written and the 41 is kept as A.
      i += prefix;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

bool is_blank(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t c;
    std::size_t prefix;
    const std::size_t n = decode(text, i, c, prefix);
    // Invalid bytes make the text not blank.
    if (n == 0 || !is_white_space(c)) return false;
    i += n;
  }
  return true;
}

}  // namespace calmhand::desktop::utf8
