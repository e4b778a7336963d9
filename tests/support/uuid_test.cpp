// UUID forms: what parses, what is written, and what random_v4 draws.

#include <gtest/gtest.h>

#include <set>

#include "calmhand/support/uuid.hpp"

namespace calmhand {
namespace {

// Parses UUID texts in their various forms and compares what to_string writes with one lower-case,
// hyphenated text, or the error with its exact reason. Generated ids are checked for their fixed
// bits, for a clean round trip through text and for repeats. random_bytes is tested on its own
// with a large and an empty buffer.
constexpr const char* canonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";

TEST(UuidParse, AcceptedFormsAllGiveTheSameValue) {
  for (const char* text : {"67e55044-10b1-426f-9247-bb680e5fe0c8", "67E55044-10B1-426F-9247-BB680E5FE0C8",
                           "67e5504410b1426f9247bb680e5fe0c8", "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
                           "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
                           "URN:UUID:67E55044-10b1-426f-9247-bb680e5fe0c8"}) {
    auto id = Uuid::parse(text);
    ASSERT_TRUE(id) << text << ": " << id.error().message;
    EXPECT_EQ(id->to_string(), canonical) << text;
  }
}

TEST(UuidParse, RejectedFormsSayWhy) {
  // Positions count from 1, so the x at index 8 is reported at 9. Lengths count all characters
  // given: the leading space makes 37, as nothing is trimmed, and an opening brace without its
  // partner also makes 37, where 38 are needed.
  const struct {
    const char* text;
    const char* reason;
  } cases[] = {
      {"", "invalid length: expected length 32 for simple format or 36 for hyphenated format, found 0"},
      {"67e55044-10b1-426f-9247-bb680e5fe0c", "invalid length: expected length 32 for simple format or 36 for "
                                              "hyphenated format, found 35"},
      {"67e55044x10b1-426f-9247-bb680e5fe0c8", "invalid group separator: expected `-` at 9"},
      {"67e55044-10b1-426f-9247-bb680e5fe0cg",
       "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found 'g' at 36"},
      {"67e5504410b1426f9247bb680e5fe0c-", "invalid group separator at 32"},
      {"{67e55044-10b1-426f-9247-bb680e5fe0c8", "invalid length: expected a braced UUID of 38 characters, found 37"},
      {" 67e55044-10b1-426f-9247-bb680e5fe0c8", "invalid length: expected length 32 for simple format or 36 for "
                                                "hyphenated format, found 37"},
  };
  for (const auto& c : cases) {
    auto id = Uuid::parse(c.text);
    ASSERT_FALSE(id) << c.text;
    EXPECT_EQ(id.error().kind, ErrorKind::invalid_input);
    EXPECT_EQ(id.error().message, c.reason) << c.text;
  }
  EXPECT_FALSE(Uuid::parse("urn:uuid:67e5504410b1426f9247bb680e5fe0c8"));  // URN needs hyphens
}

TEST(UuidRandomV4, VersionAndVariantBitsAndNoRepeats) {
  std::set<Uuid> seen;
  for (int i = 0; i < 1000; ++i) {
    const Uuid id = Uuid::random_v4();
    EXPECT_EQ(id.version(), 4);
    // The top two bits of octet 8 must be 10, so it lies between 0x80 and 0xBF.
    EXPECT_EQ(id.octets()[8] & 0xC0, 0x80);
    const auto text = id.to_string();
    EXPECT_EQ(text.size(), 36u);
    // Index 14 follows 8 digits, a hyphen, 4 digits and a hyphen: it is the version digit.
    EXPECT_EQ(text[14], '4');
    EXPECT_EQ(Uuid::parse(text).value(), id);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(RandomBytes, FillsLargeAndEmptyBuffers) {
  // Starts as all zeros, so a stretch left unfilled would show in the count. Random data gives
  // about 100000 / 256 zero bytes, well below the bound of 1000.
  std::vector<std::byte> big(100000, std::byte{0});
  random_bytes(big);
  std::size_t zeros = 0;
  for (auto b : big) zeros += b == std::byte{0} ? 1 : 0;
  EXPECT_LT(zeros, 1000u);  // about 390 expected
  random_bytes({});
}

}  // namespace
}  // namespace calmhand
