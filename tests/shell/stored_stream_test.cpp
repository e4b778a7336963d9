// The uncompressed brotli form of the Windows asset table: brotli itself
// reads what the writer makes (on Linux brotli_decode is the library), the
// shell's own reader takes exactly that form and refuses everything else.

#include <string>

#include <gtest/gtest.h>

#include "calmhand/shell/assets.hpp"
#include "stored_stream.hpp"

namespace calmhand::shell {
namespace {

std::string text_of(const std::optional<Bytes>& bytes) { return bytes ? to_text(*bytes) : "<none>"; }

TEST(ShellStoredStream, EveryLengthRoundTripsThroughBrotliAndTheOwnReader) {
  // Across the nibble counts of a block's length and across two blocks.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{65536}, std::size_t{65537},
                           (std::size_t{1} << 20) + 1, (std::size_t{1} << 24) + 5}) {
    SCOPED_TRACE(size);
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131) ^ (i >> 9));
    const auto stored = detail::brotli_store_uncompressed(as_bytes(data));
    EXPECT_LE(stored.size(), size + 8 + 4 * (size >> 24));
    EXPECT_EQ(text_of(brotli_decode(stored, stored.size())), data);
    EXPECT_EQ(text_of(detail::brotli_read_uncompressed(stored, stored.size())), data);
  }
}

TEST(ShellStoredStream, TheOwnReaderRefusesOtherFormsAndDamage) {
  // brotli -q 11 of "steady steady steady steady cursor": a compressed
  // block, which only a full decoder reads.
  const std::vector<std::uint8_t> compressed = {0x1b, 0x21, 0x00, 0xf8, 0x8d, 0x54, 0xb5, 0xbf, 0x0e,
                                                0x23, 0x9b, 0xa3, 0x93, 0x20, 0x65, 0x79, 0x25, 0xcc,
                                                0x3c, 0x95, 0x00, 0x45, 0xdf, 0xe1, 0x28, 0x7e};
#ifndef _WIN32
  EXPECT_EQ(text_of(brotli_decode(compressed, 64)), "steady steady steady steady cursor");
#endif
  EXPECT_FALSE(detail::brotli_read_uncompressed(compressed, 64));

  const auto good = detail::brotli_store_uncompressed(as_bytes(std::string_view("hello")));
  ASSERT_TRUE(detail::brotli_read_uncompressed(good, 8));
  std::vector<std::uint8_t> truncated(good.begin(), good.end() - 1);
  std::vector<std::uint8_t> trailing = good;
  trailing.push_back(0);
  std::vector<std::uint8_t> padded = good;
  padded.back() = static_cast<std::uint8_t>(padded.back() | 0x80);  // a pad bit set
  // The block claims more than it holds.
  std::vector<std::uint8_t> short_data(good.begin(), good.end() - 3);
  short_data.insert(short_data.end(), good.end() - 2, good.end());
  for (const std::vector<std::uint8_t>* bad : {&truncated, &trailing, &padded, &short_data}) {
    EXPECT_FALSE(detail::brotli_read_uncompressed(*bad, 8));
    EXPECT_FALSE(brotli_decode(*bad, 8));
  }
  EXPECT_FALSE(detail::brotli_read_uncompressed({}, 0));
}

}  // namespace
}  // namespace calmhand::shell
