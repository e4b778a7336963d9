#include <cmath>

#include <gtest/gtest.h>

#include "calmhand/platform-windows/tray.hpp"

namespace calmhand::host {
namespace {

TEST(TrayPresentation, TableOfStates) {
  struct Row {
    std::uint8_t state;
    std::string_view name;
    std::string_view tooltip;
    std::uint8_t r, g, b;
  };
  const Row rows[] = {
      {0, "Helping", "CalmHand \u2014 Steadying your cursor", 34, 199, 208},
      {1, "Ready", "CalmHand \u2014 Ready \u2014 watching your cursor for movement", 34, 199, 208},
      {2, "Partial", "CalmHand \u2014 Steadying your cursor at reduced strength", 230, 159, 56},
      {3, "Paused", "CalmHand \u2014 Paused \u2014 your mouse is passing through unchanged", 148, 163, 184},
      {4, "Can't confirm", "CalmHand \u2014 Couldn't start smoothing \u2014 running as your normal mouse.", 229, 83,
       75},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.state);
    const TrayPresentation& p = tray_presentation(row.state);
    EXPECT_EQ(p.name, row.name);
    EXPECT_EQ(tray_tooltip(row.state), row.tooltip);
    EXPECT_EQ(p.colour, tray_colour(row.r, row.g, row.b));
  }
  // Red sits in the low byte.
  EXPECT_EQ(kTrayTeal, 0xD0C722u);
}

TEST(TrayPresentation, LongestTooltipHas67Characters) {
  const std::string tip = tray_tooltip(kTrayCantConfirm);
  std::size_t characters = 0;
  for (unsigned char ch : tip) characters += (ch & 0xC0u) != 0x80u ? 1 : 0;
  EXPECT_EQ(characters, 67u);
}

TEST(TrayIcon, DotAndRingInTheColour) {
  const TrayIconPixels image = tray_icon_pixels(kTrayRed);
  const std::array<std::uint8_t, 4> red = {229, 83, 75, 255};
  const std::array<std::uint8_t, 4> clear = {0, 0, 0, 0};
  EXPECT_EQ(image.at(15, 15), red);  // dot
  EXPECT_EQ(image.at(16, 16), red);  // dot
  EXPECT_EQ(image.at(15, 2), red);   // ring, distance 13.51
  EXPECT_EQ(image.at(15, 7), clear); // between dot and ring, 8.51
  EXPECT_EQ(image.at(0, 0), clear);
  EXPECT_EQ(image.at(0, 31), clear);
  EXPECT_EQ(image.at(31, 0), clear);
  EXPECT_EQ(image.at(31, 31), clear);

  int dot = 0, ring = 0, other_coloured = 0;
  for (int r = 0; r < kTrayIconSize; ++r) {
    for (int c = 0; c < kTrayIconSize; ++c) {
      const auto px = image.at(r, c);
      if (px == clear) continue;
      const double d = std::hypot(r - 15.5, c - 15.5);
      if (px != red) ++other_coloured;
      if (d <= 2.5) ++dot;
      else ++ring;
    }
  }
  EXPECT_EQ(dot, 16);
  EXPECT_EQ(ring, 232);
  EXPECT_EQ(other_coloured, 0);
}

}  // namespace
}  // namespace calmhand::host
