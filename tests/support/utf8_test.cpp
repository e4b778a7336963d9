// The one UTF-8 decoder behind every validity check and text conversion:
// the edges of each rule, and how far a broken sequence reaches.

#include <gtest/gtest.h>

#include <string_view>

#include "calmhand/support/utf8.hpp"

namespace calmhand::support {
namespace {

using namespace std::string_view_literals;

TEST(Utf8Decode, EdgesOfEachRule) {
  const struct {
    std::string_view text;
    std::size_t length;        // 0: invalid
    std::size_t valid_prefix;  // bytes that began a valid sequence
    char32_t value;
  } cases[] = {
      {"\x00"sv, 1, 1, 0x00},
      {"\x7F", 1, 1, 0x7F},
      {"\xC2\x80", 2, 2, 0x80},
      {"\xDF\xBF", 2, 2, 0x7FF},
      {"\xE0\xA0\x80", 3, 3, 0x800},
      {"\xED\x9F\xBF", 3, 3, 0xD7FF},
      {"\xEE\x80\x80", 3, 3, 0xE000},
      {"\xEF\xBF\xBF", 3, 3, 0xFFFF},
      {"\xF0\x90\x80\x80", 4, 4, 0x10000},
      {"\xF4\x8F\xBF\xBF", 4, 4, 0x10FFFF},
      // Overlong forms.
      {"\xC0\xAF", 0, 1, 0},
      {"\xC1\xBF", 0, 1, 0},
      {"\xE0\x9F\xBF", 0, 1, 0},
      {"\xF0\x8F\xBF\xBF", 0, 1, 0},
      // Surrogates.
      {"\xED\xA0\x80", 0, 1, 0},
      {"\xED\xBF\xBF", 0, 1, 0},
      // Above U+10FFFF, and leads that never start a sequence.
      {"\xF4\x90\x80\x80", 0, 1, 0},
      {"\xF5\x80\x80\x80", 0, 1, 0},
      {"\xFF", 0, 1, 0},
      {"\x80", 0, 1, 0},
      // A sequence broken off after a good start: by the end of the text or
      // by a byte that does not continue it.
      {"\xE2\x82", 0, 2, 0},
      {"\xF0\x9F\x96", 0, 3, 0},
      {"\xE2\x82" "A", 0, 2, 0},
      {"\xF0\x9F\x96" "\xC2\x80", 0, 3, 0},
  };
  for (const auto& c : cases) {
    const Utf8Sequence seq = decode_utf8(c.text, 0);
    EXPECT_EQ(seq.length, c.length) << testing::PrintToString(c.text);
    EXPECT_EQ(seq.valid_prefix, c.valid_prefix) << testing::PrintToString(c.text);
    if (c.length != 0) {
      EXPECT_EQ(seq.value, c.value) << testing::PrintToString(c.text);
    }
    EXPECT_EQ(is_valid_utf8(c.text), c.length == c.text.size()) << testing::PrintToString(c.text);
  }
}

TEST(Utf8Valid, WholeTextsAndPositionsInside) {
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("Ready \xE2\x80\x94 \xF0\x9F\x96\xB1"));
  EXPECT_FALSE(is_valid_utf8("Ready \xE2\x80"));
  EXPECT_FALSE(is_valid_utf8("\xF0\x9F\x96\xB1\xED\xA0\x80"));
  // Decoding starts where it is asked to, not at the front of the text.
  EXPECT_EQ(decode_utf8("ab\xE2\x80\x94", 2).value, U'\u2014');
  EXPECT_EQ(decode_utf8("ab\xE2\x80", 2).valid_prefix, 2u);
  static_assert(is_valid_utf8("\xC2\xA0") && !is_valid_utf8("\xC2"));
}

}  // namespace
}  // namespace calmhand::support
