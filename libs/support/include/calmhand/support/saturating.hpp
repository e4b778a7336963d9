#pragma once
// Saturating arithmetic: counters, durations and coordinates that must stop
// at the edge of their type instead of wrapping round to a wrong value.

#include <concepts>
#include <limits>
#include <type_traits>

namespace calmhand::support {

// a + b, held at the type's maximum (or, for signed types, its minimum).
// The second operand takes the first one's type, so a literal step works:
// saturating_add(count, 1).
template <std::integral T>
constexpr T saturating_add(T a, std::type_identity_t<T> b) noexcept {
  if (b > 0 && a > std::numeric_limits<T>::max() - b) return std::numeric_limits<T>::max();
  if constexpr (std::is_signed_v<T>) {
    if (b < 0 && a < std::numeric_limits<T>::min() - b) return std::numeric_limits<T>::min();
  }
  return static_cast<T>(a + b);
}

// a - b, held at the type's minimum (0 for unsigned types) or maximum.
template <std::integral T>
constexpr T saturating_sub(T a, std::type_identity_t<T> b) noexcept {
  if (b > 0 && a < std::numeric_limits<T>::min() + b) return std::numeric_limits<T>::min();
  if constexpr (std::is_signed_v<T>) {
    if (b < 0 && a > std::numeric_limits<T>::max() + b) return std::numeric_limits<T>::max();
  }
  return static_cast<T>(a - b);
}

}  // namespace calmhand::support
