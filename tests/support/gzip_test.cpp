// gzip members: the header fields sessions rely on, round trips, damage.

#include <gtest/gtest.h>

#include "calmhand/support/gzip.hpp"

namespace calmhand {
namespace {

TEST(Gzip, HeaderHasNoTimeAndTheGivenOsByte) {
  const std::string text = "line one\nline two\n";
  for (const std::uint8_t os : {std::uint8_t{255}, std::uint8_t{3}}) {
    auto packed = gzip_compress(as_bytes(text), os);
    ASSERT_TRUE(packed);
    // A gzip member has at least a 10-byte header and an 8-byte trailer, so the indexing below
    // stays in range.
    ASSERT_GE(packed->size(), 18u);
    EXPECT_EQ((*packed)[0], std::byte{0x1f});
    EXPECT_EQ((*packed)[1], std::byte{0x8b});
    EXPECT_EQ((*packed)[2], std::byte{8});
    EXPECT_EQ((*packed)[3], std::byte{0});  // no name, comment or extra field
    // A zero time keeps the packed bytes independent of when they were made.
    for (int i = 4; i < 8; ++i) EXPECT_EQ((*packed)[i], std::byte{0}) << "MTIME byte " << i;
    EXPECT_EQ((*packed)[9], std::byte{os});
    auto unpacked = gzip_decompress(*packed);
    ASSERT_TRUE(unpacked);
    EXPECT_EQ(to_text(*unpacked), text);
  }
}

TEST(Gzip, BinaryLargeEmptyAndConcatenated) {
  Bytes big(300000);
  // The pattern repeats every 251 bytes and takes each value from 0 to 250, NUL included.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::byte>((i * 7919) % 251);
  auto packed = gzip_compress(big);
  ASSERT_TRUE(packed);
  EXPECT_EQ(gzip_decompress(*packed).value(), big);

  auto empty = gzip_compress({});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(gzip_decompress(*empty).value().empty());

  // Two complete members back to back decode to their joined contents, so output can be appended
  // without unpacking the earlier part.
  Bytes joined = gzip_compress(as_bytes("ab")).value();
  const Bytes second = gzip_compress(as_bytes("cd")).value();
  joined.insert(joined.end(), second.begin(), second.end());
  EXPECT_EQ(to_text(gzip_decompress(joined).value()), "abcd");
}

TEST(Gzip, DamagedOrOversizedInputFails) {
  const Bytes packed = gzip_compress(as_bytes(std::string(1000, 'z'))).value();
  Bytes truncated(packed.begin(), packed.begin() + static_cast<long>(packed.size() / 2));
  EXPECT_EQ(gzip_decompress(truncated).error().kind, ErrorKind::invalid_input);
  Bytes corrupted = packed;
  // The last eight bytes are the checksum and then the length, four each, so the fifth from the
  // end is the checksum's last byte.
  corrupted[corrupted.size() - 5] ^= std::byte{0xff};  // the checksum
  EXPECT_FALSE(gzip_decompress(corrupted));
  EXPECT_FALSE(gzip_decompress(as_bytes("not gzip at all")));
  // The limit applies to the unpacked size and is inclusive: 1000 bytes fail at 999 and pass at
  // 1000.
  EXPECT_FALSE(gzip_decompress(packed, 999));
  EXPECT_TRUE(gzip_decompress(packed, 1000));
}

}  // namespace
}  // namespace calmhand
