/*
 * Describes a planned movement as segments joined end to end in time and space, and answers where
 * the hand is at a given time. The movement calls all go through append(), which starts a segment
 * at the current end and then moves that end on; position() finds the segment for a time and
 * evaluates it. Button presses are a separate list on the same time axis, so they may lie ahead of
 * the path built so far.
 */
#include "calmhand/synthetic-hand/voluntary_path.hpp"

#include <algorithm>
#include <cmath>

namespace calmhand::synthetic_hand {

double dot(Vec2 a, Vec2 b) { return a.x * b.x + a.y * b.y; }
double norm(Vec2 a) { return std::hypot(a.x, a.y); }

double min_jerk(double u) {
  u = std::clamp(u, 0.0, 1.0);
  const double u3 = u * u * u;
  // Speed and acceleration are zero at both ends. Progress is slow at first: u = 0.25 gives about
  // 0.10, and u = 0.5 gives 0.5.
  return u3 * (10.0 - 15.0 * u + 6.0 * u * u);
}

VoluntaryPath::VoluntaryPath(Vec2 start) : end_(start) {}

void VoluntaryPath::append(Segment s, Vec2 end) {
  s.start_s = end_s_;
  s.from = end_;
  segments_.push_back(s);
  end_s_ += s.duration_s;
  end_ = end;
}

VoluntaryPath& VoluntaryPath::hold(double duration_s) {
  Segment s;
  s.kind = Kind::hold;
  s.duration_s = duration_s;
  append(s, end_);
  return *this;
}

VoluntaryPath& VoluntaryPath::line_to(Vec2 target, double duration_s) {
  Segment s;
  s.kind = Kind::line;
  s.duration_s = duration_s;
  s.to = target;
  append(s, target);
  return *this;
}

VoluntaryPath& VoluntaryPath::reach_to(Vec2 target, double duration_s, double dwell_s) {
  Reach r;
  r.start_s = end_s_;
  r.arrive_s = end_s_ + duration_s;
  r.dwell_end_s = r.arrive_s + dwell_s;
  r.from = end_;
  r.to = target;
  // Only presses added so far are seen, so a drag's press must be added before its reach. A press
  // that starts at this very moment counts.
  r.dragging = (buttons(r.start_s) & kLeftButton) != 0;
  Segment s;
  s.kind = Kind::min_jerk;
  s.duration_s = duration_s;
  s.to = target;
  append(s, target);
  hold(dwell_s);
  reaches_.push_back(r);
  return *this;
}

VoluntaryPath& VoluntaryPath::circle(double radius_px, double period_s, double turns,
                                     double start_angle, bool clockwise) {
  Segment s;
  s.kind = Kind::circle;
  s.duration_s = period_s * turns;
  s.radius = radius_px;
  s.angle0 = start_angle;
  s.angular_speed = (clockwise ? -1.0 : 1.0) * 2.0 * 3.14159265358979323846 / period_s;
  // Placed so that start_angle on the circle is the current end, which keeps the path free of
  // jumps. With a period of 4 s and 1.5 turns the segment lasts 6 s and ends on the opposite side.
  s.centre = end_ - radius_px * Vec2{std::cos(start_angle), std::sin(start_angle)};
  const double a1 = start_angle + s.angular_speed * s.duration_s;
  const Vec2 end = s.centre + radius_px * Vec2{std::cos(a1), std::sin(a1)};
  append(s, end);
  return *this;
}

VoluntaryPath& VoluntaryPath::press(double press_s, double release_s, std::uint16_t button) {
  presses_.push_back({press_s, release_s, button});
  return *this;
}

Vec2 VoluntaryPath::position(double t_s) const {
  if (segments_.empty() || t_s >= end_s_) return end_;
  if (t_s <= 0.0) return segments_.front().from;
  // The last segment starting at or before t.
  auto it = std::upper_bound(segments_.begin(), segments_.end(), t_s,
                             [](double t, const Segment& s) { return t < s.start_s; });
  // Where a segment of zero length shares its start with the next one, this picks the later.
  const Segment& s = *(it - 1);
  const double local = t_s - s.start_s;
  const double u = s.duration_s > 0.0 ? local / s.duration_s : 1.0;
  switch (s.kind) {
    case Kind::hold:
      return s.from;
    case Kind::line:
      return s.from + std::clamp(u, 0.0, 1.0) * (s.to - s.from);
    case Kind::min_jerk:
      return s.from + min_jerk(u) * (s.to - s.from);
    case Kind::circle: {
      const double a = s.angle0 + s.angular_speed * local;
      return s.centre + s.radius * Vec2{std::cos(a), std::sin(a)};
    }
  }
  return s.from;
}

std::uint16_t VoluntaryPath::buttons(double t_s) const {
  std::uint16_t bits = 0;
  for (const Press& p : presses_) {
    // The release time itself no longer counts as pressed. Overlapping presses of different
    // buttons combine their bits.
    if (p.press_s <= t_s && t_s < p.release_s) bits = static_cast<std::uint16_t>(bits | p.button);
  }
  return bits;
}

}  // namespace calmhand::synthetic_hand
