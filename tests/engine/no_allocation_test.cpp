// Proves that stepping an engine never allocates: every global operator new
// of this executable counts (calmhand::allocation_counter), and the count must not move while engines are
// stepped, reset and re-pinned after construction.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "calmhand/engine-host-core/engine.hpp"
#include "calmhand/engine-host-core/engine_variants.hpp"
#include "calmhand/test/allocation_counter.hpp"
#include "test_support.hpp"

namespace calmhand::engine {
namespace {

using engine_test::SplitMix;

TEST(NoAllocation, StepsResetsAndRejectionsNeverAllocate) {
  std::vector<EnginePtr> engines;
  for (std::uint8_t i = 0; i < kPresetCount; ++i) {
    engines.push_back(build_engine(i));
    engines.push_back(build_engine_with_variants(i, {true, true, true}));
  }
  const std::uint64_t before_construction = calmhand::test::allocation_count();
  EXPECT_GT(before_construction, 0u);  // the counter sees construction

  SplitMix rng(1);
  const std::uint64_t before = calmhand::test::allocation_count();
  double x = 400.0, y = 300.0, t = 0.0;
  for (int i = 0; i < 20000; ++i) {
    const double pick = rng.unit();
    const double dt = pick < 0.01 ? 0.0 : (pick < 0.03 ? 0.0001 : rng.uniform(0.0009, 0.0125));
    t += dt;
    if (rng.below(500) == 0) x += rng.uniform(-600, 600);
    if ((i / 200) % 3 != 0) {  // stretches of tremor, then stretches of rest
      x += 0.6 * std::sin(2.0 * 3.14159 * 7.0 * t) + rng.uniform(-0.3, 0.3);
      y += 0.4 * std::cos(2.0 * 3.14159 * 9.0 * t);
    }
    const std::uint16_t flags = static_cast<std::uint16_t>(((i / 150) % 4 == 0 ? kFlagButtonDown : 0) |
                                                           ((i / 1000) % 7 == 0 ? kFlagPrecision : 0));
    for (auto& e : engines) {
      engine_step(e.get(), std::round(x), std::round(y), dt, flags);
      if (i % 5000 == 4999) reset_engine(e.get());
      if (i % 7000 == 6999) reset_engine_at(e.get(), x, y);
    }
  }
  engine_step(engines[0].get(), std::nan(""), 1.0, 0.008, 0);
  EXPECT_EQ(calmhand::test::allocation_count() - before, 0u);
}

}  // namespace
}  // namespace calmhand::engine
