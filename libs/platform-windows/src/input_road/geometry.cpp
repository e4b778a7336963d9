/*
 * Reads the desktop layout and converts between pixels and normalised units. The layout comes from
 * the system metrics and the monitor list, and geometry_from merges them into one DesktopGeometry
 * that the other functions take as input. Two scales are in use: positions for the filter are
 * fractions of 65535, while injected targets are whole numbers whose landing pixel is found by
 * dividing by 65536. Right and bottom edges are exclusive throughout, and pixel sums saturate or
 * are widened so that extreme coordinates don't wrap.
 */
#include "calmhand/platform-windows/geometry.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "calmhand/platform-windows/diag.hpp"
#include "calmhand/support/saturating.hpp"

namespace calmhand::host {

namespace {

constexpr std::int32_t kI32Min = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kI32Max = std::numeric_limits<std::int32_t>::max();

std::int32_t sat_i32(std::int64_t v) { return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, kI32Min, kI32Max)); }

// Truncation towards zero with saturation; not-a-number gives 0.
std::int32_t truncate_i32(double v) {
  if (std::isnan(v)) return 0;
  // The range is tested before the cast because converting an out-of-range double to an integer is
  // undefined.
  if (v <= static_cast<double>(kI32Min)) return kI32Min;
  if (v >= static_cast<double>(kI32Max)) return kI32Max;
  return static_cast<std::int32_t>(v);
}

// std::clamp is undefined when lo exceeds hi; raising hi to lo makes an empty range give lo.
std::int32_t clamp_i32(std::int32_t v, std::int32_t lo, std::int32_t hi) { return std::clamp(v, lo, std::max(lo, hi)); }

// Rounds half away from zero to a whole number, saturating.
std::int32_t round_i32(double v) { return truncate_i32(std::round(v)); }

// Compares left, top, width and height with a tolerance of 2 pixels, so a reported width of 1536
// against a union of 1920 differs, while 1919 against 1920 does not.
bool rect_differs(const Rect& a, const Rect& b) {
  const auto off = [](std::int64_t x, std::int64_t y) { return std::llabs(x - y) > 2; };
  return off(a.left, b.left) || off(a.top, b.top) || off(static_cast<std::int64_t>(a.right) - a.left,
                                                          static_cast<std::int64_t>(b.right) - b.left) ||
         off(static_cast<std::int64_t>(a.bottom) - a.top, static_cast<std::int64_t>(b.bottom) - b.top);
}

// Finds the smallest n that lands on the wanted pixel, which is why the division rounds up. For x
// = 101 on a 1920-pixel axis at origin 0, n is 3448 and lands on 101; rounding down to 3447 would
// land on 100. Positions outside the axis are first pulled to its nearest end.
std::int32_t landing_axis(std::int32_t x, std::int32_t origin, std::int32_t size, std::uint32_t& n_out) {
  const auto w = static_cast<std::uint64_t>(std::max(size, 1));
  const std::int64_t d = std::clamp<std::int64_t>(static_cast<std::int64_t>(x) - origin, 0,
                                                  static_cast<std::int64_t>(w) - 1);
  const std::uint64_t n = std::min<std::uint64_t>((static_cast<std::uint64_t>(d) * 65536 + w - 1) / w, 65535);
  n_out = static_cast<std::uint32_t>(n);
  return sat_i32(static_cast<std::int64_t>(origin) + static_cast<std::int64_t>((n * w) / 65536));
}

}  // namespace

// The list ends at the first index without a device; detached devices and those whose mode can't
// be read are skipped without ending it.
std::vector<DisplayInfo> enumerate_monitors(WinApi& api) {
  std::vector<DisplayInfo> out;
  for (std::uint32_t index = 0;; ++index) {
    const auto device = api.display_device(index);
    if (!device) break;
    if (!device->attached_to_desktop) continue;
    const auto mode = api.display_mode(device->name);
    if (!mode) continue;
    out.push_back(DisplayInfo{mode->x, mode->y, mode->width, mode->height});
  }
  return out;
}

// Prefers the union of the monitors over the reported rectangle, which is used when no monitor has
// a positive size. Sizes are kept at 1 or more because later code divides by them.
GeometryReading geometry_from(Rect reported, const std::vector<DisplayInfo>& monitors) {
  GeometryReading r;
  r.reported = reported;
  r.monitors = monitors;
  DesktopGeometry& g = r.geometry;

  std::size_t stored = 0;
  bool overflow = false;
  bool any = false;
  Rect u{};
  for (const auto& m : monitors) {
    if (m.width <= 0 || m.height <= 0) continue;
    const Rect rect{m.x, m.y, support::saturating_add(m.x, m.width), support::saturating_add(m.y, m.height)};
    if (stored < kMaxDisplays) {
      g.displays[stored++] = rect;
    } else {
      // Extra displays still widen the union although they aren't stored.
      overflow = true;
    }
    if (!any) {
      u = rect;
      any = true;
    } else {
      u.left = std::min(u.left, rect.left);
      u.top = std::min(u.top, rect.top);
      u.right = std::max(u.right, rect.right);
      u.bottom = std::max(u.bottom, rect.bottom);
    }
  }

  if (any) {
    g.origin = {static_cast<double>(u.left), static_cast<double>(u.top)};
    g.size = {std::max(1.0, static_cast<double>(static_cast<std::int64_t>(u.right) - u.left)),
              std::max(1.0, static_cast<double>(static_cast<std::int64_t>(u.bottom) - u.top))};
    // An incomplete display list could push the cursor off an unlisted screen, so a count of 0
    // makes clamp_to_desktop use the bounding rectangle instead.
    g.display_count = overflow ? 0 : static_cast<std::uint8_t>(stored);
    r.virtualized = rect_differs(reported, u);
  } else {
    g.origin = {static_cast<double>(reported.left), static_cast<double>(reported.top)};
    g.size = {std::max(1.0, static_cast<double>(static_cast<std::int64_t>(reported.right) - reported.left)),
              std::max(1.0, static_cast<double>(static_cast<std::int64_t>(reported.bottom) - reported.top))};
    g.display_count = 0;
    g.displays = {};
    r.virtualized = false;
  }
  return r;
}

GeometryReading read_desktop_geometry(WinApi& api, const std::filesystem::path& diag_path, bool write_startup_lines) {
  return read_desktop_geometry_into(
      api, [&diag_path](const DiagEvent& event) { write_diag_event(diag_path, event); }, write_startup_lines);
}

GeometryReading read_desktop_geometry_into(WinApi& api, const std::function<void(const DiagEvent&)>& log,
                                           bool write_startup_lines) {
  const std::int32_t left = api.system_metric(kSmXVirtualScreen);
  const std::int32_t top = api.system_metric(kSmYVirtualScreen);
  const std::int32_t width = std::max(1, api.system_metric(kSmCxVirtualScreen));
  const std::int32_t height = std::max(1, api.system_metric(kSmCyVirtualScreen));
  const Rect reported{left, top, support::saturating_add(left, width), support::saturating_add(top, height)};
  const std::vector<DisplayInfo> monitors = enumerate_monitors(api);
  GeometryReading r = geometry_from(reported, monitors);
  if (write_startup_lines) {
    for (const auto& m : monitors) log(DiagEvent::monitor(m.x, m.y, m.width, m.height));
    // Logged when the two sources disagree, with both sizes for comparison.
    if (r.virtualized) {
      log(DiagEvent::geometry_virtualized(width, height, whole_size_x(r.geometry), whole_size_y(r.geometry)));
    }
  }
  return r;
}

std::int32_t whole_origin(double origin) { return truncate_i32(origin); }

std::int32_t whole_size(double size) {
  const std::int32_t s = truncate_i32(size);
  return s < 2 ? 1 : s;
}

// Works on fractional positions: pixel 960 on a 1920-pixel axis at origin 0 gives 32767.5. The
// size must not be zero.
double normalise_axis(double p, double origin, double size) {
  const double n = (p - origin) * 65535.0 / size;
  return std::clamp(n, 0.0, 65535.0);
}

double denormalise_axis(double n, double origin, double size) { return origin + size * n / 65535.0; }

NormPoint normalise(const DesktopGeometry& g, Point p) {
  return {normalise_axis(static_cast<double>(p.x), g.origin.x, g.size.x),
          normalise_axis(static_cast<double>(p.y), g.origin.y, g.size.y)};
}

engine::Point denormalise(const DesktopGeometry& g, NormPoint n) {
  return {denormalise_axis(n.x, g.origin.x, g.size.x), denormalise_axis(n.y, g.origin.y, g.size.y)};
}

std::optional<double> normalise_output(double f, double origin, double size) {
  const double n = (f - origin) * 65535.0 / size;
  // std::clamp would let not-a-number through, so it has to be caught first.
  if (std::isnan(n)) return std::nullopt;
  return std::clamp(n, 0.0, 65535.0);
}

// Returns the normalised start together with the pixel it converts back to, so both describe the
// same place even when p lay outside the desktop.
StartAxis normalise_start_axis(std::int32_t p, double origin, double size) {
  const double s = std::max(size, 1.0);
  const double n = std::clamp((static_cast<double>(p) - origin) * 65535.0 / s, 0.0, 65535.0);
  return StartAxis{n, round_i32(origin + s * n / 65535.0)};
}

// Holds the current pixel c until the target is more than 0.8 away, so the cursor doesn't flicker
// between neighbours. With c = 100, a target of 100.7 stays at 100 and 100.9 moves to 101. A
// target that isn't finite also keeps c.
std::int32_t settle_axis(double t, std::int32_t c, std::int32_t origin, std::int32_t size) {
  if (!std::isfinite(t) || std::fabs(t - static_cast<double>(c)) <= 0.8) return c;
  const std::int32_t hi = support::saturating_add(origin, std::max(size, 1) - 1);
  return clamp_i32(round_i32(t), origin, hi);
}

// A point on a display is kept; one in a gap moves to the nearest display by squared distance.
// With a 1920x1080 display at 0,0 and a 1280x720 one at 1920,0, point 2000,760 is 81 pixels from
// the first and 41 below the second, so it becomes 2000,719.
Point clamp_to_desktop(const DesktopGeometry& g, bool clip_active, const Rect& clip, Point p) {
  Point out = p;
  if (g.display_count > 0) {
    bool inside = false;
    for (std::size_t i = 0; i < g.display_count && i < kMaxDisplays; ++i) {
      const Rect& r = g.displays[i];
      if (p.x >= r.left && p.x < r.right && p.y >= r.top && p.y < r.bottom) {
        inside = true;
        break;
      }
    }
    if (!inside) {
      std::int64_t best = std::numeric_limits<std::int64_t>::max();
      for (std::size_t i = 0; i < g.display_count && i < kMaxDisplays; ++i) {
        const Rect& r = g.displays[i];
        const Point c{clamp_i32(p.x, r.left, r.right - 1), clamp_i32(p.y, r.top, r.bottom - 1)};
        const std::int64_t dx = static_cast<std::int64_t>(c.x) - p.x;
        const std::int64_t dy = static_cast<std::int64_t>(c.y) - p.y;
        const std::int64_t d = dx * dx + dy * dy;
        // The strict comparison gives a tie to the display listed first.
        if (d < best) {
          best = d;
          out = c;
        }
      }
    }
  } else {
    const std::int32_t ox = whole_origin_x(g);
    const std::int32_t oy = whole_origin_y(g);
    out.x = clamp_i32(p.x, ox, support::saturating_add(ox, whole_size_x(g) - 1));
    out.y = clamp_i32(p.y, oy, support::saturating_add(oy, whole_size_y(g) - 1));
  }
  // The clip is applied last, so it wins over the display layout.
  if (clip_active) {
    out.x = clamp_i32(out.x, clip.left, clip.right - 1);
    out.y = clamp_i32(out.y, clip.top, clip.bottom - 1);
  }
  return out;
}

// Gives the pixel for an n that is already known, with the same rounding down as landing_axis.
std::int32_t landing_pixel(std::uint32_t n, std::int32_t origin, std::int32_t size) {
  const auto w = static_cast<std::uint64_t>(std::max(size, 1));
  return sat_i32(static_cast<std::int64_t>(origin) + static_cast<std::int64_t>((std::uint64_t{n} * w) / 65536));
}

NormalisedTarget pixel_to_normalised(const DesktopGeometry& g, Point p) {
  NormalisedTarget t;
  t.landing.x = landing_axis(p.x, whole_origin_x(g), whole_size_x(g), t.nx);
  t.landing.y = landing_axis(p.y, whole_origin_y(g), whole_size_y(g), t.ny);
  return t;
}

// Looks for a pixel one step away that the cursor can really reach. The side flag chooses which
// horizontal neighbour is tried first, and the vertical ones follow.
std::optional<Point> find_probe_target(const DesktopGeometry& g, bool clip_active, const Rect& clip, Point p,
                                       bool side) {
  const Point c0 = clamp_to_desktop(g, clip_active, clip, p);
  const Point right{support::saturating_add(p.x, 1), p.y};
  const Point left{support::saturating_add(p.x, -1), p.y};
  const Point candidates[] = {side ? right : left, side ? left : right, Point{p.x, support::saturating_add(p.y, 1)},
                              Point{p.x, support::saturating_add(p.y, -1)}};
  for (const Point& candidate : candidates) {
    const Point q = clamp_to_desktop(g, clip_active, clip, candidate);
    // At an edge the clamp can fold a neighbour back onto the start, which would make no movement
    // to observe.
    if (q != p && q != c0) return q;
  }
  return std::nullopt;
}

}  // namespace calmhand::host
