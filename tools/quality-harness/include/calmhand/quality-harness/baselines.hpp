#pragma once
// Plain filters the engine's presets are compared with. Written here from
// their textbook definitions, independent of the engine's own stages, so a
// fault in the engine cannot hide in its yardstick.

#include <cstdint>
#include <vector>

namespace calmhand::quality_harness {

struct Position {
  double x = 0.0;
  double y = 0.0;
};

// The bare One Euro filter (Casiez, Roussel, Vogel 2012) on both axes.
class OneEuroBaseline {
 public:
  OneEuroBaseline(double min_cutoff_hz, double beta, double d_cutoff_hz);
  Position step(double x, double y, double dt);
  void reset() { primed_ = false; }

 private:
  struct Axis {
    double value = 0.0;
    double derivative = 0.0;
    double previous = 0.0;
  };
  double filter_axis(Axis& a, double v, double dt) const;
  double min_cutoff_;
  double beta_;
  double d_cutoff_;
  Axis ax_;
  Axis ay_;
  bool primed_ = false;
};

// A one-pole low-pass at a fixed corner frequency.
class OnePoleBaseline {
 public:
  explicit OnePoleBaseline(double cutoff_hz);
  Position step(double x, double y, double dt);
  void reset() { primed_ = false; }

 private:
  double cutoff_;
  Position state_;
  bool primed_ = false;
};

// The per-axis median of the samples of the last `window_s` seconds (time
// from the summed intervals), always including the newest sample.
class MovingMedianBaseline {
 public:
  explicit MovingMedianBaseline(double window_s, std::size_t capacity = 4096);
  Position step(double x, double y, double dt);
  void reset();

 private:
  double window_;
  std::size_t capacity_;
  std::vector<double> times_;  // ring of sample times
  std::vector<double> xs_;
  std::vector<double> ys_;
  std::vector<double> scratch_;
  std::size_t head_ = 0;  // index of the oldest sample
  std::size_t size_ = 0;
  double now_ = 0.0;
};

}  // namespace calmhand::quality_harness
