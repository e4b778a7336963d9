// Display geometry: reading it, the pixel/normalised rules, clamping,
// settling and the self-test's probe neighbours.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "calmhand/platform-windows/diag.hpp"
#include "calmhand/platform-windows/geometry.hpp"
#include "calmhand/platform-windows/sim/sim_desktop.hpp"
#include "calmhand/test/temp_dir.hpp"

namespace calmhand::host {
namespace {

DesktopGeometry single(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h) {
  return geometry_from(Rect{x, y, x + w, y + h}, {DisplayInfo{x, y, w, h}}).geometry;
}

DesktopGeometry from_displays(const std::vector<DisplayInfo>& displays) {
  return geometry_from(Rect{0, 0, 1, 1}, displays).geometry;
}

// An injected move must land exactly on the pixel the host chose, for every
// pixel of every desktop width up to 65536 (beyond that the absolute scale
// has fewer steps than pixels), or the echo gate sees a mismatch.
TEST(Geometry, EveryPixelLandsOnItselfOverManyWidths) {
  std::vector<std::int32_t> widths;
  for (std::int32_t w = 1; w <= 2100; ++w) widths.push_back(w);
  for (std::int32_t w : {2560, 3000, 3440, 3840, 5120, 7680, 10240, 15360, 32767, 65535, 65536}) {
    widths.push_back(w);
  }
  for (const std::int32_t origin : {0, -1920, 737}) {
    for (const std::int32_t w : widths) {
      const DesktopGeometry g = single(origin, 0, w, 1);
      const std::int32_t step = w > 4000 ? 7 : 1;
      for (std::int32_t d = 0; d < w; d += step) {
        const NormalisedTarget t = pixel_to_normalised(g, Point{origin + d, 0});
        ASSERT_LE(t.nx, 65535u);
        ASSERT_EQ(t.landing.x, origin + d) << "width " << w << " pixel " << d;
        ASSERT_EQ(landing_pixel(t.nx, origin, w), origin + d);
        // The smallest such value: one less lands on the pixel before.
        if (t.nx > 0) {
          ASSERT_LT(landing_pixel(t.nx - 1, origin, w), origin + d) << w << " " << d;
        }
      }
    }
  }
}

// The same end to end, with the simulated desktop's own landing rule as the
// oracle (its absolute moves land where Windows puts them: the virtual
// desktop's left or top plus n times its size over 65536), on layouts with
// displays left of and above the primary one: every pixel of each display's
// middle row and column, injected as the host would, lands on itself.
TEST(Geometry, InjectedTargetsLandOnTheirPixelOnEveryLayout) {
  const std::vector<std::vector<sim::SimDisplay>> layouts = {
      {sim::SimDisplay{0, 0, 1920, 1080}},
      {sim::SimDisplay{0, 0, 1920, 1080}, sim::SimDisplay{-1920, 0, 1920, 1080}},
      {sim::SimDisplay{0, 0, 1366, 768}, sim::SimDisplay{-1280, -1024, 1280, 1024}},
      {sim::SimDisplay{0, 0, 2560, 1440}, sim::SimDisplay{-3440, 200, 3440, 1440}, sim::SimDisplay{2560, -900, 1600, 900}},
      {sim::SimDisplay{0, 0, 1280, 720}, sim::SimDisplay{0, -1081, 1921, 1081}},
  };
  for (const auto& layout : layouts) {
    sim::SimDesktop d(sim::SimOptions{layout, Point{layout[0].x + 1, layout[0].y + 1}});
    const GeometryReading r = read_desktop_geometry(d, {}, false);
    auto lands = [&](Point p) {
      const NormalisedTarget t = pixel_to_normalised(r.geometry, p);
      MouseInput in;
      in.dx = static_cast<std::int32_t>(t.nx);
      in.dy = static_cast<std::int32_t>(t.ny);
      in.flags = kMouseEventAbsoluteDesktopMove;
      EXPECT_EQ(d.send_input({&in, 1}), 1u);
      d.settle();
      return d.cursor();
    };
    // What Microsoft documents: 0 maps onto the virtual desktop's upper-left
    // corner, 65535 onto its lower-right one (the last pixel).
    auto raw = [&](std::int32_t nx, std::int32_t ny) {
      MouseInput in;
      in.dx = nx;
      in.dy = ny;
      in.flags = kMouseEventAbsoluteDesktopMove;
      EXPECT_EQ(d.send_input({&in, 1}), 1u);
      d.settle();
      return d.cursor();
    };
    const Rect box{d.system_metric(kSmXVirtualScreen), d.system_metric(kSmYVirtualScreen),
                   d.system_metric(kSmXVirtualScreen) + d.system_metric(kSmCxVirtualScreen),
                   d.system_metric(kSmYVirtualScreen) + d.system_metric(kSmCyVirtualScreen)};
    // (Only where a display covers the corner: the cursor never stands in
    // a gap between displays.)
    for (const auto& m : layout) {
      if (m.x == box.left && m.y == box.top) {
        EXPECT_EQ(raw(0, 0), (Point{box.left, box.top}));
      }
      if (m.x + m.width == box.right && m.y + m.height == box.bottom) {
        EXPECT_EQ(raw(65535, 65535), (Point{box.right - 1, box.bottom - 1}));
      }
    }
    for (const auto& m : layout) {
      const std::int32_t mid_y = m.y + m.height / 2;
      const std::int32_t mid_x = m.x + m.width / 2;
      for (std::int32_t x = m.x; x < m.x + m.width; ++x) {
        ASSERT_EQ(lands(Point{x, mid_y}), (Point{x, mid_y})) << "display at " << m.x << "," << m.y;
      }
      for (std::int32_t y = m.y; y < m.y + m.height; ++y) {
        ASSERT_EQ(lands(Point{mid_x, y}), (Point{mid_x, y})) << "display at " << m.x << "," << m.y;
      }
    }
  }
}

TEST(Geometry, KnownNormalisedValuesOn1920) {
  const DesktopGeometry g = single(0, 0, 1920, 1080);
  struct Case {
    std::int32_t pixel;
    std::uint32_t n;
  };
  for (const Case c : {Case{0, 0}, Case{1, 35}, Case{959, 32734}, Case{1919, 65502}}) {
    const NormalisedTarget t = pixel_to_normalised(g, Point{c.pixel, 0});
    EXPECT_EQ(t.nx, c.n) << c.pixel;
    EXPECT_EQ(t.landing.x, c.pixel);
  }
  // Outside the desktop the target is held to its edge pixels.
  EXPECT_EQ(pixel_to_normalised(g, Point{-50, 5000}).landing, (Point{0, 1079}));
  EXPECT_EQ(pixel_to_normalised(g, Point{2500, -3}).landing, (Point{1919, 0}));
}

// The jump rule compares normalised distances with 6553; on a desktop of
// 65535 pixels one pixel is one unit, so the boundary must come out exact.
TEST(Geometry, NormalisedDistancesAtTheJumpBoundaryAreExact) {
  const DesktopGeometry g = single(0, 0, 65535, 65535);
  const NormPoint a = normalise(g, Point{10000, 10000});
  EXPECT_EQ(normalise(g, Point{10000 + 6553, 10000}).x - a.x, 6553.0);
  EXPECT_EQ(normalise(g, Point{10000 + 6554, 10000}).x - a.x, 6554.0);
  EXPECT_GT(std::fabs(normalise(g, Point{10000, 10000 - 6554}).y - a.y), 6553.0);
  EXPECT_FALSE(std::fabs(normalise(g, Point{10000, 10000 - 6553}).y - a.y) > 6553.0);
}

TEST(Geometry, NormaliseClampsAndInverts) {
  const DesktopGeometry g = single(-1920, 0, 3840, 1080);
  EXPECT_EQ(normalise(g, Point{-5000, 5000}), (NormPoint{0.0, 65535.0}));
  const NormPoint n = normalise(g, Point{100, 500});
  const engine::Point back = denormalise(g, n);
  EXPECT_NEAR(back.x, 100.0, 1e-9);
  EXPECT_NEAR(back.y, 500.0, 1e-9);
}

TEST(Geometry, EngineOutputNormalisation) {
  EXPECT_FALSE(normalise_output(std::numeric_limits<double>::quiet_NaN(), 0, 1920).has_value());
  EXPECT_EQ(normalise_output(std::numeric_limits<double>::infinity(), 0, 1920), std::optional<double>(65535.0));
  EXPECT_EQ(normalise_output(-std::numeric_limits<double>::infinity(), 0, 1920), std::optional<double>(0.0));
  EXPECT_EQ(normalise_output(960.0, 0, 1920), std::optional<double>(960.0 * 65535.0 / 1920.0));
}

TEST(Geometry, StartCursorNormalisesAndRoundTrips) {
  const StartAxis mid = normalise_start_axis(959, 0.0, 1920.0);
  EXPECT_DOUBLE_EQ(mid.normalised, 959.0 * 65535.0 / 1920.0);
  EXPECT_EQ(mid.pixel, 959);
  EXPECT_EQ(normalise_start_axis(-10, 0.0, 1920.0).pixel, 0);
  EXPECT_EQ(normalise_start_axis(5000, 0.0, 1920.0).pixel, 1920);  // n clamps to 65535: the far edge
  EXPECT_EQ(normalise_start_axis(0, 0.0, 0.0).normalised, 0.0);     // size at least 1
}

TEST(Geometry, WholeForms) {
  EXPECT_EQ(whole_origin(-1920.7), -1920);
  EXPECT_EQ(whole_origin(std::numeric_limits<double>::quiet_NaN()), 0);
  EXPECT_EQ(whole_origin(1e12), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(whole_size(1.9), 1);
  EXPECT_EQ(whole_size(0.0), 1);
  EXPECT_EQ(whole_size(2.0), 2);
}

TEST(Geometry, SettleAxisTable) {
  struct Case {
    double target;
    std::int32_t current;
    std::int32_t want;
  };
  const Case cases[] = {
      {100.79, 100, 100},   {100.81, 100, 101},  {99.5, 100, 100},     {98.9, 100, 99},
      {99.2, 100, 100},     {102.5, 100, 103},   {-5.0, 3, 0},         {1925.0, 1919, 1919},
      {std::numeric_limits<double>::quiet_NaN(), 42, 42}, {std::numeric_limits<double>::infinity(), 42, 42},
  };
  for (const Case& c : cases) EXPECT_EQ(settle_axis(c.target, c.current, 0, 1920), c.want) << c.target;
}

struct ClampCase {
  Point in;
  Point want;
};

TEST(Geometry, TwoDisplaysSideBySide) {
  const DesktopGeometry g = from_displays({{0, 0, 1920, 1080}, {1920, 0, 1920, 1080}});
  EXPECT_EQ(g.origin, (engine::Point{0.0, 0.0}));
  EXPECT_EQ(g.size, (engine::Point{3840.0, 1080.0}));
  EXPECT_EQ(g.display_count, 2);
  for (const ClampCase c : {ClampCase{{1000, 1200}, {1000, 1079}}, ClampCase{{1919, 500}, {1919, 500}},
                            ClampCase{{4000, -5}, {3839, 0}}}) {
    EXPECT_EQ(clamp_to_desktop(g, false, {}, c.in), c.want);
  }
}

TEST(Geometry, PointInTheGapGoesToTheNearestDisplay) {
  const DesktopGeometry g = from_displays({{0, 0, 1920, 1080}, {1920, 200, 1280, 720}});
  EXPECT_EQ(g.size, (engine::Point{3200.0, 1080.0}));
  EXPECT_EQ(clamp_to_desktop(g, false, {}, Point{2500, 100}), (Point{2500, 200}));
  // Equally far from both: the earlier display wins.
  const DesktopGeometry tie = from_displays({{0, 0, 100, 100}, {201, 0, 100, 100}});
  EXPECT_EQ(clamp_to_desktop(tie, false, {}, Point{150, 50}), (Point{99, 50}));
}

TEST(Geometry, ActiveClipHoldsEveryTarget) {
  const DesktopGeometry g = single(0, 0, 1920, 1080);
  const Rect clip{100, 100, 200, 200};
  for (const Point p : {Point{0, 0}, Point{150, 150}, Point{5000, 5000}, Point{199, 300}, Point{-1, 199}}) {
    const Point q = clamp_to_desktop(g, true, clip, p);
    EXPECT_GE(q.x, 100);
    EXPECT_LE(q.x, 199);
    EXPECT_GE(q.y, 100);
    EXPECT_LE(q.y, 199);
  }
  EXPECT_EQ(clamp_to_desktop(g, false, clip, Point{5, 5}), (Point{5, 5}));
}

TEST(Geometry, WithoutADisplayListTheBoundingRectangleHolds) {
  DesktopGeometry g = single(0, 0, 1920, 1080);
  g.display_count = 0;
  EXPECT_EQ(clamp_to_desktop(g, false, {}, Point{-3, 4000}), (Point{0, 1079}));
}

TEST(Geometry, ProbeTargets) {
  const DesktopGeometry g = single(0, 0, 1920, 1080);
  // Top-left corner, side off: (-1, 0) clamps back and is rejected.
  EXPECT_EQ(find_probe_target(g, false, {}, Point{0, 0}, false), std::optional<Point>(Point{1, 0}));
  // Right edge, side on: the pixel to the left.
  EXPECT_EQ(find_probe_target(g, false, {}, Point{1919, 500}, true), std::optional<Point>(Point{1918, 500}));
  EXPECT_EQ(find_probe_target(g, false, {}, Point{500, 500}, true), std::optional<Point>(Point{501, 500}));
  // A single pixel has no neighbour.
  EXPECT_FALSE(find_probe_target(single(0, 0, 1, 1), false, {}, Point{0, 0}, true).has_value());
  // A one-pixel-wide column: up and down remain.
  EXPECT_EQ(find_probe_target(single(0, 0, 1, 10), false, {}, Point{0, 0}, false), std::optional<Point>(Point{0, 1}));
}

// ----- reading the geometry on the simulated desktop -----

struct ReadCase {
  const char* name;
  std::vector<sim::SimDisplay> displays;
  std::optional<Rect> reported;
  engine::Point origin;
  engine::Point size;
  std::uint8_t count;
  bool virtualized;
};

TEST(Geometry, ReadingTable) {
  std::vector<sim::SimDisplay> nine;
  for (int i = 0; i < 9; ++i) nine.push_back({i * 100, 0, 100, 100});
  const ReadCase cases[] = {
      {"one display", {{0, 0, 1920, 1080}}, std::nullopt, {0, 0}, {1920, 1080}, 1, false},
      {"left of primary", {{0, 0, 1920, 1080}, {-1920, 0, 1920, 1080}}, std::nullopt, {-1920, 0}, {3840, 1080}, 2, false},
      {"virtualised", {{0, 0, 3840, 2160}}, Rect{0, 0, 2560, 1440}, {0, 0}, {3840, 2160}, 1, true},
      {"within two pixels", {{0, 0, 1920, 1080}}, Rect{1, -2, 1919, 1080}, {0, 0}, {1920, 1080}, 1, false},
      {"detached and unreadable left out",
       {{0, 0, 1920, 1080}, {1920, 0, 1920, 1080, false, true}, {-1920, 0, 1920, 1080, true, false}},
       Rect{0, 0, 1920, 1080}, {0, 0}, {1920, 1080}, 1, false},
      {"zero-sized left out", {{0, 0, 1920, 1080}, {1920, 0, 0, 1080}}, std::nullopt, {0, 0}, {1920, 1080}, 1, false},
      {"more than eight", nine, std::nullopt, {0, 0}, {900, 100}, 0, false},
      {"no usable display", {{0, 0, 1920, 1080, true, false}}, Rect{10, 20, 810, 620}, {10, 20}, {800, 600}, 0, false},
  };
  for (const ReadCase& c : cases) {
    sim::SimDesktop desktop(sim::SimOptions{c.displays});
    desktop.set_reported_virtual_screen(c.reported);
    const GeometryReading r = read_desktop_geometry(desktop, {}, false);
    EXPECT_EQ(r.geometry.origin, c.origin) << c.name;
    EXPECT_EQ(r.geometry.size, c.size) << c.name;
    EXPECT_EQ(r.geometry.display_count, c.count) << c.name;
    EXPECT_EQ(r.virtualized, c.virtualized) << c.name;
  }
}

TEST(Geometry, StartupLinesForEachDisplayAndTheVirtualisation) {
  test::TempDir dir;
  const auto diag = dir / "diag.jsonl";
  sim::SimDesktop desktop(sim::SimOptions{{{0, 0, 3840, 2160}, {-1920, 0, 1920, 1080}}});
  desktop.set_reported_virtual_screen(Rect{0, 0, 2560, 1440});
  const GeometryReading r = read_desktop_geometry(desktop, diag, true);
  write_diag_event(diag, DiagEvent::virtual_screen(r.geometry));
  const std::string text = dir.read("diag.jsonl");
  std::vector<std::string> events;
  for (auto line : split_diag_lines(text)) {
    const auto at = line.find("\"event\":\"");
    events.emplace_back(line.substr(at + 9, line.size() - at - 11));
  }
  EXPECT_EQ(events, (std::vector<std::string>{"monitor:0,0,3840x2160", "monitor:-1920,0,1920x1080",
                                              "geometry-virtualized:reported=2560x1440,true=5760x2160",
                                              "virtual-screen:-1920,0,5760x2160"}));
  // Without the start-up flag nothing is written.
  (void)read_desktop_geometry(desktop, diag, false);
  EXPECT_EQ(dir.read("diag.jsonl"), text);
}

}  // namespace
}  // namespace calmhand::host
