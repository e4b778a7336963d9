#pragma once
// Latency histograms of the input road (input interval, hook processing time,
// inject-to-echo latency). Counts stop at their maximum instead of wrapping.

#include <array>
#include <cstddef>
#include <cstdint>

#include "calmhand/support/saturating.hpp"

namespace calmhand::host {

// Upper bounds (inclusive, microseconds) of the first eight buckets; the
// ninth takes everything longer.
inline constexpr std::array<std::uint64_t, 8> kLatencyBoundsUs = {125, 250, 500, 1000,
                                                                  2000, 5000, 10000, 20000};
inline constexpr std::size_t kLatencyBucketCount = kLatencyBoundsUs.size() + 1;

struct LatencyHistogram {
  std::array<std::uint64_t, kLatencyBucketCount> counts{};

  // The first bucket whose bound is at least d, else the last.
  static constexpr std::size_t bucket_of(std::uint64_t d_us) noexcept {
    for (std::size_t i = 0; i < kLatencyBoundsUs.size(); ++i) {
      if (d_us <= kLatencyBoundsUs[i]) return i;
    }
    return kLatencyBoundsUs.size();
  }

  constexpr void add(std::uint64_t d_us) noexcept {
    std::uint64_t& count = counts[bucket_of(d_us)];
    count = support::saturating_add(count, 1);
  }

  std::uint64_t total() const noexcept {
    std::uint64_t sum = 0;
    for (auto c : counts) sum = support::saturating_add(sum, c);
    return sum;
  }

  friend bool operator==(const LatencyHistogram&, const LatencyHistogram&) = default;
};

}  // namespace calmhand::host
