#pragma once
// UTF-8 as the program accepts it wherever text comes from outside (files,
// folder names, records): shortest forms only, no surrogates (U+D800 to
// U+DFFF), nothing above U+10FFFF. One decoder serves every check and
// every conversion, so they can never disagree on what is valid.

#include <cstddef>
#include <string>
#include <string_view>

namespace calmhand::support {

// What starts at one position of a text.
struct Utf8Sequence {
  // Bytes of the valid sequence there; 0 when none starts there.
  std::size_t length = 0;
  // When invalid: how many bytes began a valid sequence before it broke off
  // (at least 1), so a caller replacing errors can skip the whole broken
  // start at once. Equal to `length` when valid.
  std::size_t valid_prefix = 1;
  // The scalar value, when valid.
  char32_t value = 0;
};

// Reads the sequence at text[i] (i < text.size()).
constexpr Utf8Sequence decode_utf8(std::string_view text, std::size_t i) noexcept {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) return {1, 1, b0};
  std::size_t len = 0;
  // The second byte's range is narrower after some leads: that is what
  // keeps out overlong forms (E0, F0), surrogates (ED) and values above
  // U+10FFFF (F4).
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {0, 1, 0};
  }
  char32_t value = b0 & (len == 2 ? 0x1Fu : len == 3 ? 0x0Fu : 0x07u);
  for (std::size_t k = 1; k < len; ++k) {
    if (i + k >= text.size()) return {0, k, 0};
    const unsigned char b = byte(i + k);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return {0, k, 0};
    value = (value << 6) | (b & 0x3Fu);
  }
  return {len, len, value};
}

// Appends the UTF-8 form of a scalar value (the caller passes one: no
// surrogate, nothing above U+10FFFF).
inline void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

constexpr bool is_valid_utf8(std::string_view text) noexcept {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t len = decode_utf8(text, i).length;
    if (len == 0) return false;
    i += len;
  }
  return true;
}

// Files a person may edit by hand (settings, consent) were long saved by
// Windows editors with a UTF-8 byte-order mark in front: one such mark is
// skipped there. Records only the program writes keep rejecting it.
constexpr std::string_view without_byte_order_mark(std::string_view text) noexcept {
  constexpr std::string_view bom = "\xEF\xBB\xBF";
  return text.substr(0, bom.size()) == bom ? text.substr(bom.size()) : text;
}

}  // namespace calmhand::support
