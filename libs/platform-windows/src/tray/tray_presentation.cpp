#include <cmath>

#include "calmhand/platform-windows/tray.hpp"

namespace calmhand::host {

const TrayPresentation& tray_presentation(std::uint8_t state) {
  return state < kTrayStateCount ? kTrayPresentations[state] : kTrayPresentations[kTrayCantConfirm];
}

std::string tray_tooltip(std::uint8_t state) {
  std::string text(kTooltipPrefix);
  text += tray_presentation(state).status_text;
  return text;
}

std::array<std::uint8_t, 4> TrayIconPixels::at(int row, int column) const {
  const auto base = static_cast<std::size_t>((row * kTrayIconSize + column) * 4);
  return {rgba[base], rgba[base + 1], rgba[base + 2], rgba[base + 3]};
}

TrayIconPixels tray_icon_pixels(TrayColour colour) {
  constexpr double kCentre = 15.5;
  constexpr double kDotRadius = 2.5;
  constexpr double kRingInner = 11.0;
  constexpr double kRingOuter = 14.0;
  TrayIconPixels image;
  for (int r = 0; r < kTrayIconSize; ++r) {
    for (int c = 0; c < kTrayIconSize; ++c) {
      const double dr = static_cast<double>(r) - kCentre;
      const double dc = static_cast<double>(c) - kCentre;
      const double d = std::sqrt(dr * dr + dc * dc);
      if (d <= kDotRadius || (d >= kRingInner && d <= kRingOuter)) {
        const auto base = static_cast<std::size_t>((r * kTrayIconSize + c) * 4);
        image.rgba[base] = colour_red(colour);
        image.rgba[base + 1] = colour_green(colour);
        image.rgba[base + 2] = colour_blue(colour);
        image.rgba[base + 3] = 255;
      }
    }
  }
  return image;
}

}  // namespace calmhand::host
