// Proves that stepping an engine never allocates: every global operator new
// of this executable counts, and the count must not move while engines are
// stepped, reset and re-pinned after construction.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <vector>

#include "calmhand/engine-host-core/engine.hpp"
#include "calmhand/engine-host-core/engine_variants.hpp"
#include "test_support.hpp"

namespace {
std::atomic<long> g_allocations{0};

void* counted(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* counted_aligned(std::size_t size, std::align_val_t align) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  const auto a = static_cast<std::size_t>(align);
  if (void* p = std::aligned_alloc(a, (size + a - 1) / a * a)) return p;
  throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t size) { return counted(size); }
void* operator new[](std::size_t size) { return counted(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new(std::size_t size, std::align_val_t align) { return counted_aligned(size, align); }
void* operator new[](std::size_t size, std::align_val_t align) { return counted_aligned(size, align); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace calmhand::engine {
namespace {

using engine_test::SplitMix;

TEST(NoAllocation, StepsResetsAndRejectionsNeverAllocate) {
  std::vector<EnginePtr> engines;
  for (std::uint8_t i = 0; i < kPresetCount; ++i) {
    engines.push_back(build_engine(i));
    engines.push_back(build_engine_with_variants(i, {true, true, true}));
  }
  const long before_construction = g_allocations.load();
  EXPECT_GT(before_construction, 0);  // the counter sees construction

  SplitMix rng(1);
  const long before = g_allocations.load();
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
  EXPECT_EQ(g_allocations.load() - before, 0);
}

}  // namespace
}  // namespace calmhand::engine
