#include "calmhand/stabilizer-core/median_filter.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace calmhand::stabilizer {

std::int64_t total_order_key(double v) noexcept {
  const auto bits = std::bit_cast<std::int64_t>(v);
  // Negative values (sign bit set) have their magnitude bits flipped so that
  // a larger magnitude sorts lower; positive values keep their bits.
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

double from_total_order_key(std::int64_t key) noexcept {
  return std::bit_cast<double>(key ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(key >> 63) >> 1));
}

std::uint64_t window_sample_count(double window, double spacing) noexcept {
  const double q = std::round(window / spacing);  // halves away from zero
  std::uint64_t n = 0;
  if (std::isnan(q) || q < 2.0) {
    n = 1;
  } else if (q >= 9223372036854775807.0) {
    n = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  } else {
    n = static_cast<std::uint64_t>(q);
  }
  return n;
}

double total_order_median(std::span<std::int64_t> keys) noexcept {
  if (keys.empty()) return 0.0;
  // Integer keys make std::nth_element's introselect well defined for every
  // double, NaN and signed zeros included.
  const auto mid = keys.begin() + static_cast<std::ptrdiff_t>(keys.size() / 2);
  std::nth_element(keys.begin(), mid, keys.end());
  return from_total_order_key(*mid);
}

MedianFilter::MedianFilter(double window_s, std::uint64_t capacity)
    : window_s_(window_s > 0.0 ? window_s : 0.0),
      x_(static_cast<std::size_t>(std::max<std::uint64_t>(capacity, 1)), 0.0),
      y_(x_.size(), 0.0),
      scratch_(x_.size(), 0) {}

void MedianFilter::store(Vec2 p) noexcept {
  x_[index_] = p.x;
  y_[index_] = p.y;
  index_ = (index_ + 1) % x_.size();
  fill_ = std::min(fill_ + 1, x_.size());
}

double MedianFilter::ring_median(const std::vector<double>& ring, std::size_t n) noexcept {
  const std::size_t cap = ring.size();
  std::size_t at = index_;
  for (std::size_t i = 0; i < n; ++i) {
    at = (at == 0 ? cap : at) - 1;  // counting back from the newest
    scratch_[i] = total_order_key(ring[at]);
  }
  return total_order_median(std::span<std::int64_t>(scratch_.data(), n));
}

Vec2 MedianFilter::push_count(Vec2 p, std::uint64_t n) noexcept {
  store(p);
  const std::size_t count = static_cast<std::size_t>(
      std::min<std::uint64_t>({std::max<std::uint64_t>(n, 1), fill_, x_.size()}));
  last_count_ = count;
  return {ring_median(x_, count), ring_median(y_, count)};
}

Vec2 MedianFilter::push(Vec2 p, double dt) noexcept {
  const std::uint64_t n = dt <= 0.0 ? 1 : window_sample_count(window_s_, dt);
  return push_count(p, n);
}

void MedianFilter::clear() noexcept {
  index_ = 0;
  fill_ = 0;
}

}  // namespace calmhand::stabilizer
