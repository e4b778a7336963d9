// UUID drawing, parsing and formatting.

#include "calmhand/support/uuid.hpp"

#include <algorithm>

namespace calmhand {
namespace {

// Draws, reads and prints UUIDs of 16 octets. Uuid::parse strips a urn prefix or braces, chooses
// the hyphenated or plain form by length alone, and passes the rest to parse_digits along with the
// number of characters removed, so that error positions count from 1 in the original text. The
// text from to_string is lowercase and hyphenated, and parse reads it back to the same value.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string describe_char(char c, std::size_t index) {
  std::string shown;
  const auto u = static_cast<unsigned char>(c);
  // Control and non-ASCII bytes are shown in hexadecimal, so the message stays printable even when
  // the byte is one part of a longer UTF-8 sequence.
  if (u >= 0x20 && u < 0x7F) {
    shown = std::string("'") + c + "'";
  } else {
    static const char digits[] = "0123456789abcdef";
    shown = std::string("byte 0x") + digits[u >> 4] + digits[u & 15];
  }
  return "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found " +
         shown + " at " + std::to_string(index + 1);
}

// 32 hexadecimal digits, with hyphens exactly at 8-4-4-4-12 when `hyphenated`.
Result<Uuid> parse_digits(std::string_view text, bool hyphenated, std::size_t offset) {
  // parse has already checked the length, 36 with hyphens or 32 without, so at most 32 digits
  // arrive and digit / 2 stays within the 16 octets.
  Uuid::Octets octets{};
  std::size_t digit = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (c != '-') {
        return fail(Error::invalid_input("invalid group separator: expected `-` at " +
                                         std::to_string(i + offset + 1)));
      }
      continue;
    }
    const int v = hex_value(c);
    if (v < 0) {
      if (c == '-') {
        return fail(Error::invalid_input("invalid group separator at " + std::to_string(i + offset + 1)));
      }
      return fail(Error::invalid_input(describe_char(c, i + offset)));
    }
    auto& octet = octets[digit / 2];
    // The high half comes first: for "a7" the first digit stores 0xa0 and the second makes it
    // 0xa7.
    octet = static_cast<std::uint8_t>(digit % 2 == 0 ? v << 4 : octet | v);
    ++digit;
  }
  return Uuid(octets);
}

}  // namespace

Uuid Uuid::random_v4() {
  Octets octets{};
  random_bytes(std::as_writable_bytes(std::span(octets)));
  // Puts version 4 in the high half and keeps the random low half: 0xF3 becomes 0x43.
  octets[6] = static_cast<std::uint8_t>((octets[6] & 0x0F) | 0x40);
  // Sets the top two bits to the variant 10: 0xFF becomes 0xBF.
  octets[8] = static_cast<std::uint8_t>((octets[8] & 0x3F) | 0x80);
  return Uuid(octets);
}

Result<Uuid> Uuid::parse(std::string_view text) {
  std::size_t offset = 0;
  std::string_view body = text;
  constexpr std::string_view urn = "urn:uuid:";
  // Only the input side is lowercased, since the prefix already is, so "URN:UUID:" matches too.
  if (body.size() >= urn.size() && std::equal(urn.begin(), urn.end(), body.begin(), [](char a, char b) {
        return a == (b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : b);
      })) {
    body.remove_prefix(urn.size());
    offset = urn.size();
  } else if (!body.empty() && body.front() == '{') {
    // 38 is the 36-character hyphenated form plus two braces; braces around 32 plain digits are
    // refused.
    if (body.back() != '}' || body.size() != 38) {
      return fail(Error::invalid_input("invalid length: expected a braced UUID of 38 characters, found " +
                                       std::to_string(body.size())));
    }
    body = body.substr(1, 36);
    offset = 1;
  }
  if (body.size() == 36) return parse_digits(body, true, offset);
  if (body.size() == 32 && offset == 0) return parse_digits(body, false, offset);
  return fail(Error::invalid_input("invalid length: expected length 32 for simple format or 36 for hyphenated "
                                   "format, found " +
                                   std::to_string(body.size())));
}

std::string Uuid::to_string() const {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < octets_.size(); ++i) {
    // Hyphens before these octets give groups of 8-4-4-4-12 digits, 36 characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(digits[octets_[i] >> 4]);
    out.push_back(digits[octets_[i] & 15]);
  }
  return out;
}

bool Uuid::is_nil() const {
  return std::all_of(octets_.begin(), octets_.end(), [](std::uint8_t b) { return b == 0; });
}

}  // namespace calmhand
