#pragma once
// What the tray shows for each tray state: the name written to the
// diagnostic log, the status line of the menu, the tooltip and the icon
// colour, plus the icon image itself (a dot and a ring drawn from pixels).

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace calmhand::host {

// A 24-bit colour: red in bits 0 to 7, green 8 to 15, blue 16 to 23. The
// tray compares it as a whole to decide whether the icon must be redrawn.
using TrayColour = std::uint32_t;

constexpr TrayColour tray_colour(std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
  return static_cast<TrayColour>(red) | (static_cast<TrayColour>(green) << 8) |
         (static_cast<TrayColour>(blue) << 16);
}
constexpr std::uint8_t colour_red(TrayColour c) { return static_cast<std::uint8_t>(c & 0xFFu); }
constexpr std::uint8_t colour_green(TrayColour c) { return static_cast<std::uint8_t>((c >> 8) & 0xFFu); }
constexpr std::uint8_t colour_blue(TrayColour c) { return static_cast<std::uint8_t>((c >> 16) & 0xFFu); }

inline constexpr TrayColour kTrayTeal = tray_colour(34, 199, 208);
inline constexpr TrayColour kTrayAmber = tray_colour(230, 159, 56);
inline constexpr TrayColour kTraySlate = tray_colour(148, 163, 184);
inline constexpr TrayColour kTrayRed = tray_colour(229, 83, 75);

// Tray state indices.
inline constexpr std::uint8_t kTrayHelping = 0;
inline constexpr std::uint8_t kTrayReady = 1;
inline constexpr std::uint8_t kTrayPartial = 2;
inline constexpr std::uint8_t kTrayPaused = 3;
inline constexpr std::uint8_t kTrayCantConfirm = 4;
inline constexpr std::size_t kTrayStateCount = 5;

struct TrayPresentation {
  std::string_view name;         // as written in "verdict-changed:" lines
  std::string_view status_text;  // the greyed status line of the menu
  TrayColour colour;
};

inline constexpr std::array<TrayPresentation, kTrayStateCount> kTrayPresentations = {{
    {"Helping", "Steadying your cursor", kTrayTeal},
    {"Ready", "Ready \u2014 watching your cursor for movement", kTrayTeal},
    {"Partial", "Steadying your cursor at reduced strength", kTrayAmber},
    {"Paused", "Paused \u2014 your mouse is passing through unchanged", kTraySlate},
    {"Can't confirm", "Couldn't start smoothing \u2014 running as your normal mouse.", kTrayRed},
}};

// Out-of-range indices present as "Can't confirm": the state that promises
// nothing.
const TrayPresentation& tray_presentation(std::uint8_t state);

inline constexpr std::string_view kTooltipPrefix = "CalmHand \u2014 ";
std::string tray_tooltip(std::uint8_t state);

// The tray starts grey with the texts of state 4 until the first update.
inline constexpr std::uint8_t kInitialTrayState = kTrayCantConfirm;
inline constexpr TrayColour kInitialTrayColour = kTraySlate;

// The icon image: 32 x 32 RGBA, 8 bits per channel, rows top to bottom.
inline constexpr int kTrayIconSize = 32;
struct TrayIconPixels {
  std::array<std::uint8_t, kTrayIconSize * kTrayIconSize * 4> rgba{};

  // Channels of the pixel in row r, column c: red, green, blue, alpha.
  std::array<std::uint8_t, 4> at(int row, int column) const;
};

// A centre dot (distance to (15.5, 15.5) at most 2.5) and a ring (11 to 14)
// in the colour with full alpha; everything else fully transparent.
TrayIconPixels tray_icon_pixels(TrayColour colour);

}  // namespace calmhand::host
