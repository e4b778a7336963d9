// Standard base64 with padding, strict on reading: the same code on every
// platform.

#include <array>

#include "calmhand/support/crypto.hpp"

namespace calmhand {
namespace {

// Converts bytes to base64 text and back, three bytes to four characters of six bits each. The
// encoder indexes this alphabet and the decoder goes through sextet, its inverse, so the two must
// change together. Decoding checks the whole text before it produces a byte, which lets the
// conversion loop run without error paths.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The value of a base64 character, or -1.
int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string base64_encode(ByteView bytes) {
  std::string out;
  // Four characters for each group begun: 4 bytes give 4 * (6 / 3) = 8.
  out.reserve(4 * ((bytes.size() + 2) / 3));
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const auto v = (std::to_integer<unsigned>(bytes[i]) << 16) | (std::to_integer<unsigned>(bytes[i + 1]) << 8) |
                   std::to_integer<unsigned>(bytes[i + 2]);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // The missing bytes count as zero bits. The single byte 0x4D gives sextets 19 and 16, so
    // "TQ==".
    unsigned v = std::to_integer<unsigned>(bytes[i]) << 16;
    if (rest == 2) v |= std::to_integer<unsigned>(bytes[i + 1]) << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

Result<Bytes> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return fail(Error::invalid_input("invalid base64 length"));
  std::size_t padding = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '=') {
      // Padding may stand only in the last two places; the branch below refuses a character after
      // it, as in "TQ=A".
      if (i + 2 < text.size()) return fail(Error::invalid_input("invalid base64 padding"));
      ++padding;
    } else if (sextet(c) < 0 || padding > 0) {
      return fail(Error::invalid_input("invalid base64 character"));
    }
  }
  Bytes out;
  if (text.empty()) return out;
  // The bits of the last character that fall into the padding must be zero,
  // or two texts ("Zm9=" and "Zm8=") would decode to the same bytes.
  if (padding > 0) {
    const auto last = static_cast<unsigned>(sextet(text[text.size() - padding - 1]));
    // With one "=" the last character has 2 spare bits, with two it has 4.
    const unsigned unused_bits = padding == 1 ? 0x3u : 0xFu;
    if ((last & unused_bits) != 0) return fail(Error::invalid_input("invalid base64 padding"));
  }
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    unsigned v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const char c = text[i + k];
      v = (v << 6) | (c == '=' ? 0u : static_cast<unsigned>(sextet(c)));
    }
    out.push_back(static_cast<std::byte>((v >> 16) & 0xFF));
    out.push_back(static_cast<std::byte>((v >> 8) & 0xFF));
    out.push_back(static_cast<std::byte>(v & 0xFF));
  }
  // Padding was decoded as zero bits, so "TQ==" first gives 4D 00 00; cutting two bytes leaves 4D.
  out.resize(out.size() - padding);
  return out;
}

}  // namespace calmhand
