// Saturating arithmetic at the edges of unsigned and signed types.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "calmhand/support/saturating.hpp"

namespace calmhand::support {
namespace {

// Checks that saturating_add and saturating_sub give the exact result when it fits the type and
// otherwise stop at the nearer end of the range. max_of and min_of name those ends, so the cases
// can sit exactly on an edge or one step past it.
template <typename T>
constexpr T max_of = std::numeric_limits<T>::max();
template <typename T>
constexpr T min_of = std::numeric_limits<T>::min();

TEST(Saturating, UnsignedStopsAtZeroAndTheMaximum) {
  EXPECT_EQ(saturating_add<std::uint64_t>(2, 3), 5u);
  EXPECT_EQ(saturating_add(max_of<std::uint64_t> - 5, 5), max_of<std::uint64_t>);
  // One more than the case above, which reaches the maximum exactly; plain addition would wrap to
  // 0.
  EXPECT_EQ(saturating_add(max_of<std::uint64_t> - 5, 6), max_of<std::uint64_t>);
  EXPECT_EQ(saturating_add(max_of<std::uint64_t>, max_of<std::uint64_t>), max_of<std::uint64_t>);
  EXPECT_EQ(saturating_add(max_of<std::uint32_t>, 1), max_of<std::uint32_t>);
  // 250 + 10 is 260, which would wrap to 4 in eight bits.
  EXPECT_EQ(saturating_add<std::uint8_t>(250, 10), 255u);
  EXPECT_EQ(saturating_sub<std::uint64_t>(5, 3), 2u);
  EXPECT_EQ(saturating_sub<std::uint64_t>(3, 3), 0u);
  EXPECT_EQ(saturating_sub<std::uint64_t>(3, 5), 0u);
  EXPECT_EQ(saturating_sub<std::uint64_t>(0, max_of<std::uint64_t>), 0u);
}

TEST(Saturating, SignedStopsAtBothEnds) {
  EXPECT_EQ(saturating_add<std::int32_t>(-3, 5), 2);
  EXPECT_EQ(saturating_add(max_of<std::int32_t>, 1), max_of<std::int32_t>);
  EXPECT_EQ(saturating_add(max_of<std::int32_t> - 1, 1), max_of<std::int32_t>);
  EXPECT_EQ(saturating_add(min_of<std::int32_t>, -1), min_of<std::int32_t>);
  // Opposite ends never overflow when added: -2147483648 + 2147483647 is -1.
  EXPECT_EQ(saturating_add(min_of<std::int32_t>, max_of<std::int32_t>), -1);
  EXPECT_EQ(saturating_add(max_of<std::int32_t>, min_of<std::int32_t>), -1);
  EXPECT_EQ(saturating_sub(min_of<std::int32_t>, 1), min_of<std::int32_t>);
  EXPECT_EQ(saturating_sub(max_of<std::int32_t>, -1), max_of<std::int32_t>);
  // The true result, 2147483648, is one above the maximum. The next case, -1 minus the minimum, is
  // exactly 2147483647 and fits. Subtracting by adding the negated value would not work for
  // either, as the minimum has no positive counterpart in the type.
  EXPECT_EQ(saturating_sub(0, min_of<std::int32_t>), max_of<std::int32_t>);
  EXPECT_EQ(saturating_sub(-1, min_of<std::int32_t>), max_of<std::int32_t>);
}

}  // namespace
}  // namespace calmhand::support
