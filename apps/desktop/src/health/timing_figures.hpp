#pragma once
// The host's timing figures as the desktop's records carry them. The health
// metrics and the session aggregates each keep their own record types (and
// JSON key names), but copy the same figures the same way and write a
// histogram in the same shape; that lives here once.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "calmhand/support/json.hpp"
#include "calmhand/support/result.hpp"

namespace calmhand::desktop {

// A fixed histogram (8 bounds, 9 counts) as a record of two vectors.
template <typename VectorHistogram>
VectorHistogram histogram_vectors(const std::array<std::uint64_t, 8>& bounds,
                                  const std::array<std::uint64_t, 9>& counts) {
  return VectorHistogram{{bounds.begin(), bounds.end()}, {counts.begin(), counts.end()}};
}

// "<key>":{"bounds":[...],"counts":[...]}, the JSON form of a latency
// histogram in every record. Fails only when the object is already closed.
inline Result<void> write_bounds_and_counts(json::ObjectWriter& object, std::string_view key,
                                           std::span<const std::uint64_t> bounds,
                                           std::span<const std::uint64_t> counts) {
  auto written = object.key(key);
  if (!written) return written;
  json::ObjectWriter inner(object.out());
  inner.list_field("bounds", bounds).list_field("counts", counts);
  return {};
}

// The reader of that form; `record_name` names the record in a type error.
template <typename VectorHistogram>
Result<VectorHistogram> read_bounds_and_counts(const json::Node& node, std::string_view record_name) {
  VectorHistogram h;
  auto ok = json::read_object(node, record_name, {json::required("bounds", h.bounds), json::required("counts", h.counts)});
  if (!ok) return fail(ok.error());
  return h;
}

// The frame and queue figures every timing record holds under the same
// names.
template <typename From, typename To>
void copy_frame_and_queue_figures(const From& from, To& to) {
  to.frames_over_5ms = from.frames_over_5ms;
  to.dropped_observations = from.dropped_observations;
  to.inject_queue_drops = from.inject_queue_drops;
  to.queue_high_water = from.queue_high_water;
  to.inject_queue_high_water = from.inject_queue_high_water;
}

}  // namespace calmhand::desktop
