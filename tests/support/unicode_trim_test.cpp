#include "calmhand/support/unicode_trim.hpp"

#include <gtest/gtest.h>

#include <string>

namespace calmhand::support {
namespace {

TEST(UnicodeTrim, TrimsEveryWhiteSpaceCodePointAtBothEnds) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {"abc", "abc"},
      {"  \t\n\v\f\rabc\r\n ", "abc"},
      {"\u00A0https://x\u3000", "https://x"},
      {"\u0085\u1680\u2000\u200A\u2028\u2029\u202F\u205Fa b\u00A0c\u2009", "a b\u00A0c"},
      {"\u3000\u3000", ""},
      // Not White_Space: zero-width space and the byte-order mark stay.
      {"\u200Bx\uFEFF", "\u200Bx\uFEFF"},
      // Invalid bytes are never trimmed, nor is what lies beyond them.
      {"\xFF x \xC3", "\xFF x \xC3"},
      {" \xE3\x80 x", "\xE3\x80 x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trim_unicode_white_space(c.in), c.out) << c.in;
  }
}

TEST(UnicodeTrim, WhiteSpacePropertyHasItsTwentyFiveCodePoints) {
  int count = 0;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) count += is_unicode_white_space(c) ? 1 : 0;
  EXPECT_EQ(count, 25);
}

}  // namespace
}  // namespace calmhand::support
