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
      sorted_x_{std::vector<std::int64_t>(x_.size(), 0)},
      sorted_y_{std::vector<std::int64_t>(x_.size(), 0)},
      scratch_(x_.size(), 0),
      merged_(x_.size(), 0) {}

void MedianFilter::SortedAxis::insert(std::int64_t key) noexcept {
  const auto begin = keys.begin();
  const auto at = std::upper_bound(begin, begin + static_cast<std::ptrdiff_t>(size), key);
  std::move_backward(at, begin + static_cast<std::ptrdiff_t>(size), begin + static_cast<std::ptrdiff_t>(size + 1));
  *at = key;
  ++size;
}

void MedianFilter::SortedAxis::erase(std::int64_t key) noexcept {
  // Equal keys are equal bit patterns: which copy goes does not matter.
  const auto begin = keys.begin();
  const auto end = begin + static_cast<std::ptrdiff_t>(size);
  const auto at = std::lower_bound(begin, end, key);
  if (at == end || *at != key) return;  // cannot happen: every window sample was inserted
  std::move(at + 1, end, at);
  --size;
}

std::size_t MedianFilter::older(std::size_t age) const noexcept {
  const std::size_t cap = x_.size();
  return (index_ + cap - 1 - age % cap) % cap;
}

void MedianFilter::store(Vec2 p) noexcept {
  // A full ring overwrites its oldest sample: if the window holds it, it
  // leaves the window first.
  if (fill_ == x_.size() && window_ == fill_) {
    sorted_x_.erase(total_order_key(x_[index_]));
    sorted_y_.erase(total_order_key(y_[index_]));
    --window_;
  }
  x_[index_] = p.x;
  y_[index_] = p.y;
  index_ = (index_ + 1) % x_.size();
  fill_ = std::min(fill_ + 1, x_.size());
  sorted_x_.insert(total_order_key(p.x));
  sorted_y_.insert(total_order_key(p.y));
  ++window_;
}

// Above this many samples in one step the window is rebuilt or merged in
// bulk instead of one binary search and move per sample.
constexpr std::size_t kBulkChange = 8;

void MedianFilter::rebuild_window(std::size_t count) noexcept {
  for (SortedAxis* axis : {&sorted_x_, &sorted_y_}) {
    const std::vector<double>& ring = axis == &sorted_x_ ? x_ : y_;
    for (std::size_t age = 0; age < count; ++age) axis->keys[age] = total_order_key(ring[older(age)]);
    std::sort(axis->keys.begin(), axis->keys.begin() + static_cast<std::ptrdiff_t>(count));
    axis->size = count;
  }
  window_ = count;
}

void MedianFilter::grow_window(std::size_t count) noexcept {
  const std::size_t added = count - window_;
  for (SortedAxis* axis : {&sorted_x_, &sorted_y_}) {
    const std::vector<double>& ring = axis == &sorted_x_ ? x_ : y_;
    const auto block = scratch_.begin();
    for (std::size_t i = 0; i < added; ++i) block[static_cast<std::ptrdiff_t>(i)] = total_order_key(ring[older(window_ + i)]);
    std::sort(block, block + static_cast<std::ptrdiff_t>(added));
    const auto keys = axis->keys.begin();
    std::merge(keys, keys + static_cast<std::ptrdiff_t>(axis->size), block, block + static_cast<std::ptrdiff_t>(added),
               merged_.begin());
    axis->keys.swap(merged_);
    axis->size += added;
  }
  window_ = count;
}

void MedianFilter::resize_window(std::size_t count) noexcept {
  if (count > window_) {
    if (count - window_ > kBulkChange) {
      grow_window(count);
      return;
    }
    while (window_ < count) {
      const std::size_t at = older(window_);
      sorted_x_.insert(total_order_key(x_[at]));
      sorted_y_.insert(total_order_key(y_[at]));
      ++window_;
    }
  } else if (window_ > count) {
    if (window_ - count > kBulkChange) {
      rebuild_window(count);
      return;
    }
    while (window_ > count) {
      const std::size_t at = older(window_ - 1);
      sorted_x_.erase(total_order_key(x_[at]));
      sorted_y_.erase(total_order_key(y_[at]));
      --window_;
    }
  }
}

Vec2 MedianFilter::push_count(Vec2 p, std::uint64_t n) noexcept {
  store(p);
  const std::size_t count = static_cast<std::size_t>(
      std::min<std::uint64_t>({std::max<std::uint64_t>(n, 1), fill_, x_.size()}));
  last_count_ = count;
  resize_window(count);
  // Rank floor(n / 2) in total order: for even n the upper middle value.
  return {from_total_order_key(sorted_x_.keys[count / 2]), from_total_order_key(sorted_y_.keys[count / 2])};
}

Vec2 MedianFilter::push(Vec2 p, double dt) noexcept {
  const std::uint64_t n = dt <= 0.0 ? 1 : window_sample_count(window_s_, dt);
  return push_count(p, n);
}

void MedianFilter::clear() noexcept {
  index_ = 0;
  fill_ = 0;
  window_ = 0;
  sorted_x_.size = 0;
  sorted_y_.size = 0;
}

}  // namespace calmhand::stabilizer
