#pragma once
// The host's picture of the desktop and the rules between its two coordinate
// systems: events arrive in desktop pixels, injected absolute moves go out
// in normalised units 0 … 65535 per axis, which Windows maps onto the
// virtual desktop. The rules make an injected move land exactly on the
// chosen pixel, keep targets on a real display and inside a cursor clip set
// by another program, and find the neighbours the arming self-test uses.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "calmhand/engine-host-core/engine.hpp"
#include "calmhand/platform-windows/win_api.hpp"

namespace calmhand::host {

class DiagEvent;  // diag.hpp

// A normalised position (0 … 65535 per axis, as 64-bit floats).
using NormPoint = engine::Point;
// A rectangle of whole pixels; right and bottom exclusive.
using PixelRect = Rect;

inline constexpr std::size_t kMaxDisplays = 8;

struct DesktopGeometry {
  std::array<Rect, kMaxDisplays> displays{};  // the usable displays
  engine::Point origin{0.0, 0.0};             // top-left of the virtual desktop
  engine::Point size{1.0, 1.0};               // each at least 1
  // Valid entries of `displays`; 0 when none was usable or more than 8 were.
  std::uint8_t display_count = 0;

  friend bool operator==(const DesktopGeometry&, const DesktopGeometry&) = default;
};

// One attached display: position and current mode size.
struct DisplayInfo {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  friend bool operator==(const DisplayInfo&, const DisplayInfo&) = default;
};

struct GeometryReading {
  DesktopGeometry geometry;
  bool virtualized = false;  // the metrics and the displays disagree
  Rect reported;             // the virtual screen as the metrics report it
  std::vector<DisplayInfo> monitors;
};

// The attached displays in device order; a device whose mode cannot be read
// is left out.
std::vector<DisplayInfo> enumerate_monitors(WinApi& api);

// Builds the geometry from the reported virtual screen and the displays.
GeometryReading geometry_from(Rect reported, const std::vector<DisplayInfo>& monitors);

// Reads the geometry. With `write_startup_lines`, writes one "monitor:" line
// per display and, when virtualized, the "geometry-virtualized:" line to
// `diag_path` (the caller writes "virtual-screen:").
GeometryReading read_desktop_geometry(WinApi& api, const std::filesystem::path& diag_path, bool write_startup_lines);
// The same, handing the lines to `log` (the host's writer) instead.
GeometryReading read_desktop_geometry_into(WinApi& api, const std::function<void(const DiagEvent&)>& log,
                                           bool write_startup_lines);

// Integer forms: truncated towards zero, saturating, not-a-number gives 0;
// a size below 2 counts as 1.
std::int32_t whole_origin(double origin);
std::int32_t whole_size(double size);
inline std::int32_t whole_origin_x(const DesktopGeometry& g) { return whole_origin(g.origin.x); }
inline std::int32_t whole_origin_y(const DesktopGeometry& g) { return whole_origin(g.origin.y); }
inline std::int32_t whole_size_x(const DesktopGeometry& g) { return whole_size(g.size.x); }
inline std::int32_t whole_size_y(const DesktopGeometry& g) { return whole_size(g.size.y); }

// (p − origin) × 65535 / size, clamped to 0 … 65535.
double normalise_axis(double p, double origin, double size);
// origin + size × n / 65535.
double denormalise_axis(double n, double origin, double size);
NormPoint normalise(const DesktopGeometry& g, Point p);
engine::Point denormalise(const DesktopGeometry& g, NormPoint n);

// The engine's output, normalised: none when it is not a number (a fault);
// infinities clamp to an end.
std::optional<double> normalise_output(double f, double origin, double size);

// The start-up cursor on one axis: its normalised value and the pixel that
// value maps back to (rounded half away from zero).
struct StartAxis {
  double normalised = 0.0;
  std::int32_t pixel = 0;
};
StartAxis normalise_start_axis(std::int32_t p, double origin, double size);

// Keeps the current pixel `c` while the target `t` is within 0.8 pixel of it
// (or not finite); otherwise rounds `t` and clamps it to the axis.
std::int32_t settle_axis(double t, std::int32_t c, std::int32_t origin, std::int32_t size);

// Onto the nearest usable display (or the bounding rectangle when there is
// no display list), then into the clip when it is active.
Point clamp_to_desktop(const DesktopGeometry& g, bool clip_active, const Rect& clip, Point p);

// A pixel as an absolute move: the smallest normalised value per axis whose
// landing is that pixel, and the landing pixel itself.
struct NormalisedTarget {
  std::uint32_t nx = 0;
  std::uint32_t ny = 0;
  Point landing;
};
NormalisedTarget pixel_to_normalised(const DesktopGeometry& g, Point p);
// Where Windows puts an absolute move of `n` on an axis of `size` pixels.
std::int32_t landing_pixel(std::uint32_t n, std::int32_t origin, std::int32_t size);

// A neighbour of `p` that clamps to something other than `p` and its own
// clamped position: the side flag picks which horizontal neighbour comes
// first, then the other, then below, then above.
std::optional<Point> find_probe_target(const DesktopGeometry& g, bool clip_active, const Rect& clip, Point p,
                                       bool side);

}  // namespace calmhand::host
