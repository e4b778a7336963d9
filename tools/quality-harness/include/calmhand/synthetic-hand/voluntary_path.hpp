#pragma once
// The voluntary part of a synthetic hand: where the user means the cursor to
// be at every moment, as a continuous function of time, plus the buttons.
// Tremor and sensor noise are added on top of it (tremor.hpp, hand.hpp);
// the quality harness scores filters against this path.

#include <cstdint>
#include <vector>

namespace calmhand::synthetic_hand {

struct Vec2 {
  double x = 0.0;
  double y = 0.0;
  friend Vec2 operator+(Vec2 a, Vec2 b) { return {a.x + b.x, a.y + b.y}; }
  friend Vec2 operator-(Vec2 a, Vec2 b) { return {a.x - b.x, a.y - b.y}; }
  friend Vec2 operator*(double k, Vec2 a) { return {k * a.x, k * a.y}; }
  friend bool operator==(const Vec2&, const Vec2&) = default;
};
double dot(Vec2 a, Vec2 b);
double norm(Vec2 a);

// Button bits as the host keeps them: 1 left, 2 right, 4 middle.
inline constexpr std::uint16_t kLeftButton = 1;

// One aimed movement: a minimum-jerk reach from `from` to `to`, then a dwell
// on the target until `dwell_end_s`.
struct Reach {
  double start_s = 0.0;
  double arrive_s = 0.0;
  double dwell_end_s = 0.0;
  Vec2 from;
  Vec2 to;
  bool dragging = false;  // the left button is held through the reach
};

// One button press, held from `press_s` until `release_s`.
struct Press {
  double press_s = 0.0;
  double release_s = 0.0;
  std::uint16_t button = kLeftButton;
};

class VoluntaryPath {
 public:
  explicit VoluntaryPath(Vec2 start);

  // Builders; each segment starts where the previous one ended.
  VoluntaryPath& hold(double duration_s);
  VoluntaryPath& line_to(Vec2 target, double duration_s);  // constant speed
  VoluntaryPath& reach_to(Vec2 target, double duration_s, double dwell_s);
  // Whole turns at `period_s` per turn on a circle through the current
  // point; `start_angle` is the angle of the current point seen from the
  // centre, `clockwise` picks the direction.
  VoluntaryPath& circle(double radius_px, double period_s, double turns, double start_angle,
                        bool clockwise);
  // Presses and releases the left button at absolute times.
  VoluntaryPath& press(double press_s, double release_s, std::uint16_t button = kLeftButton);

  Vec2 position(double t_s) const;
  std::uint16_t buttons(double t_s) const;
  double duration() const { return end_s_; }
  Vec2 end_position() const { return end_; }

  const std::vector<Reach>& reaches() const { return reaches_; }
  const std::vector<Press>& presses() const { return presses_; }

 private:
  enum class Kind : std::uint8_t { hold, line, min_jerk, circle };
  struct Segment {
    Kind kind = Kind::hold;
    double start_s = 0.0;
    double duration_s = 0.0;
    Vec2 from;
    Vec2 to;
    Vec2 centre;
    double radius = 0.0;
    double angle0 = 0.0;
    double angular_speed = 0.0;  // radians per second, signed
  };
  void append(Segment s, Vec2 end);

  std::vector<Segment> segments_;
  std::vector<Reach> reaches_;
  std::vector<Press> presses_;
  Vec2 end_;
  double end_s_ = 0.0;
};

// Minimum-jerk profile: the share of the distance covered at phase u in [0, 1].
double min_jerk(double u);

}  // namespace calmhand::synthetic_hand
