/*
 * Gives repeatable random numbers: the same seed yields the same sequence. The constructor spreads
 * one 64-bit seed over four state words with splitmix64(), next_u64() steps those words, and the
 * uniform and normal draws are built on it. fork() uses only the stored seed, so a child does not
 * depend on how many numbers its parent has drawn.
 */
#include "calmhand/synthetic-hand/random.hpp"

#include <cmath>
#include <numbers>

namespace calmhand::synthetic_hand {

std::uint64_t splitmix64(std::uint64_t& state) {
  state += 0x9E3779B97F4A7C15ull;
  std::uint64_t z = state;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

namespace {
std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
}  // namespace

Rng::Rng(std::uint64_t seed) : seed_(seed) {
  std::uint64_t sm = seed;
  for (auto& word : s_) word = splitmix64(sm);
}

Rng Rng::from_state(const std::array<std::uint64_t, 4>& state) {
  Rng r(0);
  r.s_ = state;
  return r;
}

std::uint64_t Rng::next_u64() {
  const std::uint64_t result = rotl(s_[1] * 5, 7) * 9;
  const std::uint64_t t = s_[1] << 17;
  s_[2] ^= s_[0];
  s_[3] ^= s_[1];
  s_[1] ^= s_[2];
  s_[0] ^= s_[3];
  s_[2] ^= t;
  s_[3] = rotl(s_[3], 45);
  return result;
}

// The top 53 bits fit a double exactly, so the result is a multiple of 2^-53, from 0 up to but not
// including 1.
double Rng::uniform() { return static_cast<double>(next_u64() >> 11) * 0x1.0p-53; }

std::int64_t Rng::uniform_int(std::int64_t low, std::int64_t high) {
  const auto span = static_cast<std::uint64_t>(high - low) + 1u;
  if (span == 0) return static_cast<std::int64_t>(next_u64());  // the full range
  // Rejection keeps the draw unbiased.
  const std::uint64_t limit = UINT64_MAX - UINT64_MAX % span;
  // For span 10, limit is UINT64_MAX - 5, so the top six values are drawn again.
  std::uint64_t v = next_u64();
  while (v >= limit) v = next_u64();
  return low + static_cast<std::int64_t>(v % span);
}

double Rng::normal() {
  // Two uniforms give two normals; the second waits here for the next call, which then draws
  // nothing.
  if (has_spare_) {
    has_spare_ = false;
    return spare_;
  }
  // 1 - uniform() lies in (0, 1], so the logarithm is finite.
  const double u1 = 1.0 - uniform();
  const double u2 = uniform();
  const double radius = std::sqrt(-2.0 * std::log(u1));
  const double angle = 2.0 * std::numbers::pi * u2;
  spare_ = radius * std::sin(angle);
  has_spare_ = true;
  return radius * std::cos(angle);
}

Rng Rng::fork(std::uint64_t salt) const {
  std::uint64_t sm = seed_ ^ (salt * 0xD1B54A32D192ED03ull);
  return Rng(splitmix64(sm));
}

}  // namespace calmhand::synthetic_hand
