#pragma once
// The retry schedule shared by every delivery queue (health and feedback
// outboxes, trace deliveries): a base delay per attempt count, spread per
// record by a fixed factor derived from the record's id so that records
// queued together do not all retry at the same instant.

#include <array>
#include <cstdint>

#include "calmhand/support/saturating.hpp"

namespace calmhand::desktop {

// Base delays after attempts 1 to 5; every later attempt waits kBackoffFallbackMs.
inline constexpr std::array<std::uint64_t, 5> kBackoffTableMs = {
    60'000, 300'000, 1'800'000, 7'200'000, 43'200'000};
inline constexpr std::uint64_t kBackoffFallbackMs = 86'400'000;

// Base delay for the record's attempt count after the retry (count 0 never
// reaches here; it is treated like 1).
constexpr std::uint64_t backoff_base_ms(std::uint32_t attempt_count) {
  if (attempt_count == 0) return kBackoffTableMs[0];
  if (attempt_count <= kBackoffTableMs.size()) return kBackoffTableMs[attempt_count - 1];
  return kBackoffFallbackMs;
}

// The per-record factor in ten-thousandths (9000 to 11000 inclusive), from
// the first two bytes of the id read as a little-endian 16-bit number. Kept
// as an integer: a floating factor rounds some delays one millisecond off.
constexpr std::uint32_t retry_factor(std::uint8_t first_byte, std::uint8_t second_byte) {
  const std::uint32_t n = std::uint32_t{first_byte} + 256u * std::uint32_t{second_byte};
  return 9000u + n % 2001u;
}

// floor(base × factor / 10000) in 64-bit integers.
constexpr std::uint64_t scaled_delay_ms(std::uint64_t base_ms, std::uint32_t factor) {
  return base_ms * factor / 10'000u;
}

// Attempt counts stop at the top of their range instead of wrapping.
constexpr std::uint32_t next_attempt_count(std::uint32_t attempt_count) {
  return support::saturating_add(attempt_count, 1);
}

struct RetryStep {
  std::uint32_t attempt_count = 0;
  std::uint64_t next_attempt_ms = 0;
};

// What a record becomes after a retry at `now_ms`.
constexpr RetryStep retry_step(std::uint32_t attempt_count, std::uint32_t factor, std::uint64_t now_ms) {
  const std::uint32_t count = next_attempt_count(attempt_count);
  return {count, support::saturating_add(now_ms, scaled_delay_ms(backoff_base_ms(count), factor))};
}

}  // namespace calmhand::desktop
