#pragma once
// A portable random generator: the same seed gives the same numbers with
// every compiler and standard library, which std::normal_distribution and
// friends do not promise. Quality scores and benchmarks depend on that.

#include <array>
#include <cstdint>

namespace calmhand::synthetic_hand {

// splitmix64 expands one seed into the xoshiro state.
std::uint64_t splitmix64(std::uint64_t& state);

// xoshiro256** with uniform and normal draws (Box-Muller).
class Rng {
 public:
  explicit Rng(std::uint64_t seed);
  // A generator starting from the raw xoshiro state (for reference vectors).
  static Rng from_state(const std::array<std::uint64_t, 4>& state);

  std::uint64_t next_u64();
  // Uniform in [0, 1), 53 random bits.
  double uniform();
  double uniform(double low, double high) { return low + (high - low) * uniform(); }
  // Uniform integer in [low, high]; high >= low.
  std::int64_t uniform_int(std::int64_t low, std::int64_t high);
  // Standard normal; the second value of each Box-Muller pair is kept.
  double normal();
  double normal(double mean, double sd) { return mean + sd * normal(); }

  // A generator whose stream does not overlap this one in practice; used to
  // give each component of a hand its own stream so that changing one (for
  // instance the event rate) leaves the others unchanged.
  Rng fork(std::uint64_t salt) const;

 private:
  std::array<std::uint64_t, 4> s_{};
  std::uint64_t seed_;
  double spare_ = 0.0;
  bool has_spare_ = false;
};

}  // namespace calmhand::synthetic_hand
