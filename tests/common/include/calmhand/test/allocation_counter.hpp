#pragma once
// Counts the global operator new calls of a test executable, for the tests
// that prove a hot path never allocates. Linking calmhand::allocation_counter
// replaces the global allocation functions of the whole executable, so only
// a suite of its own may link it.

#include <cstdint>

namespace calmhand::test {

// Allocations seen while counting was on (it is on from the start).
std::uint64_t allocation_count();
void reset_allocation_count();
// Off: allocations still work but are not counted (e.g. around test
// framework bookkeeping).
void set_allocation_counting(bool on);

}  // namespace calmhand::test
