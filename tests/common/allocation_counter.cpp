/*
 * Replaces the global operator new and delete of the program it is linked into, so that tests can
 * count allocations. The forms of new go through three helpers, which add to one atomic counter
 * while counting is on and then take memory from malloc or aligned_alloc. Every delete here ends
 * in free, which accepts memory from both.
 */
#include "calmhand/test/allocation_counter.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// Both atomics are constant-initialized, so allocations made by other static constructors already
// find them ready.
std::atomic<bool> g_counting{true};
std::atomic<std::uint64_t> g_allocations{0};

void count() {
  if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1, std::memory_order_relaxed);
}

// Zero bytes become one, because malloc(0) may return null and new would then throw.
void* counted(std::size_t size) {
  count();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

void* counted_aligned(std::size_t size, std::align_val_t align) {
  count();
  const auto a = static_cast<std::size_t>(align);
  // Rounds the size up to a multiple of the alignment: 20 bytes at 16 give 35 / 16 * 16 = 32.
  if (void* p = std::aligned_alloc(a, (size + a - 1) / a * a)) return p;
  throw std::bad_alloc();
}

void* counted_nothrow(std::size_t size) noexcept {
  count();
  return std::malloc(size == 0 ? 1 : size);
}

}  // namespace

namespace calmhand::test {

std::uint64_t allocation_count() { return g_allocations.load(); }
void reset_allocation_count() { g_allocations.store(0); }
void set_allocation_counting(bool on) { g_counting.store(on); }

}  // namespace calmhand::test

void* operator new(std::size_t size) { return counted(size); }
void* operator new[](std::size_t size) { return counted(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return counted_nothrow(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return counted_nothrow(size); }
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
