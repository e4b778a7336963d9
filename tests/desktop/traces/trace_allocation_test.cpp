// The pump offers every host sample to the store: a whole capture's worth
// of offers, kept or dropped, allocates nothing (room is reserved at start).

#include <gtest/gtest.h>

#include "calmhand/desktop/traces/trace_store.hpp"
#include "calmhand/test/allocation_counter.hpp"

namespace calmhand::desktop {
namespace {

TEST(TraceAllocation, OfferingSamplesNeverAllocates) {
  constexpr std::uint64_t start = 1'700'000'000'000ULL;
  SharedTraceStore store;
  host::HostControl control;
  ASSERT_TRUE(start_trace_capture(store, control, start));
  std::vector<host::TraceSample> samples;
  for (std::uint64_t t = 0; t <= 10'100; t += 5) samples.push_back({start + t, 1.0, 2.0, 3.0, 4.0, 1});
  test::reset_allocation_count();
  for (const auto& s : samples) offer_trace_sample(store, s);
  (void)trace_capture_expired(store, start + 10'000);
  const auto allocations = test::allocation_count();
  EXPECT_EQ(allocations, 0u);
  EXPECT_EQ(store.lock()->capture->samples.size(), 1001u);
}

}  // namespace
}  // namespace calmhand::desktop
