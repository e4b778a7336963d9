#pragma once
// A two-axis value (position in pixels, velocity in pixels per second).
// The arithmetic is plain IEEE: NaN and infinities travel through it, so a
// broken sample shows up as a non-finite output the host can act on.

#include <cmath>

namespace calmhand::stabilizer {

struct Vec2 {
  double x = 0.0;
  double y = 0.0;
  friend bool operator==(const Vec2&, const Vec2&) = default;
};

inline constexpr Vec2 operator+(Vec2 a, Vec2 b) { return {a.x + b.x, a.y + b.y}; }
inline constexpr Vec2 operator-(Vec2 a, Vec2 b) { return {a.x - b.x, a.y - b.y}; }
inline constexpr Vec2 operator*(double k, Vec2 a) { return {k * a.x, k * a.y}; }
inline constexpr double dot(Vec2 a, Vec2 b) { return a.x * b.x + a.y * b.y; }
inline constexpr double norm2(Vec2 a) { return dot(a, a); }
inline double norm(Vec2 a) { return std::sqrt(norm2(a)); }

}  // namespace calmhand::stabilizer
