#pragma once
// Sliding median of recent two-axis samples. Beside the rings the filter
// keeps the keys of the samples in its window sorted, per axis, and moves
// the window one sample at a time, so a step costs a binary search and a
// short move instead of a selection over the whole window; the median is the
// same value, bit for bit. All buffers are allocated once at capacity;
// pushing never allocates.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "calmhand/stabilizer-core/vec2.hpp"

namespace calmhand::stabilizer {

// Maps a double onto a signed integer whose natural order is the IEEE 754
// total order: negative NaN < -inf < ... < -0 < +0 < ... < +inf < positive NaN.
// The mapping is its own inverse.
std::int64_t total_order_key(double v) noexcept;
double from_total_order_key(std::int64_t key) noexcept;

// Number of samples covering `window` at spacing `spacing`: the quotient
// rounded half away from zero, saturating at the largest signed 64-bit
// value, NaN giving 0, and anything below 2 giving 1.
std::uint64_t window_sample_count(double window, double spacing) noexcept;

// The value of rank floor(n / 2) among the keys in total order, found by
// selection (the keys are reordered). For even n that is the upper of the two
// middle values. Empty input gives 0.
double total_order_median(std::span<std::int64_t> keys) noexcept;

class MedianFilter {
 public:
  // A non-positive or NaN window is stored as 0; capacity is at least 1.
  MedianFilter(double window_s, std::uint64_t capacity);

  // Stores the sample and returns the medians of the most recent n samples,
  // n derived from the window and dt (1 when dt <= 0).
  Vec2 push(Vec2 p, double dt) noexcept;
  // Stores the sample and returns the medians of the most recent n samples,
  // n limited to the fill.
  Vec2 push_count(Vec2 p, std::uint64_t n) noexcept;
  // Empties the rings (write index and fill back to 0).
  void clear() noexcept;

  double window_s() const noexcept { return window_s_; }
  std::size_t capacity() const noexcept { return x_.size(); }
  std::size_t fill() const noexcept { return fill_; }
  std::size_t write_index() const noexcept { return index_; }
  // The n of the last push (after all limits).
  std::size_t last_count() const noexcept { return last_count_; }

 private:
  // The keys of one axis's window in total order, and its ring.
  struct SortedAxis {
    std::vector<std::int64_t> keys;
    std::size_t size = 0;
    void insert(std::int64_t key) noexcept;
    void erase(std::int64_t key) noexcept;
  };
  void store(Vec2 p) noexcept;
  // Position in the ring of the sample `age` samples older than the newest.
  std::size_t older(std::size_t age) const noexcept;
  // Makes the window the `count` most recent samples.
  void resize_window(std::size_t count) noexcept;
  void rebuild_window(std::size_t count) noexcept;
  void grow_window(std::size_t count) noexcept;

  double window_s_;
  std::vector<double> x_;
  std::vector<double> y_;
  SortedAxis sorted_x_;
  SortedAxis sorted_y_;
  std::vector<std::int64_t> scratch_;  // keys being added or rebuilt
  std::vector<std::int64_t> merged_;   // merge output, swapped with an axis's keys
  std::size_t index_ = 0;
  std::size_t fill_ = 0;
  std::size_t window_ = 0;  // samples in the sorted window (the newest ones)
  std::size_t last_count_ = 0;
};

}  // namespace calmhand::stabilizer
