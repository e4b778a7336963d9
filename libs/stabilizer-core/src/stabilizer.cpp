#include "calmhand/stabilizer-core/stabilizer.hpp"

namespace calmhand::stabilizer {
namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

Stabilizer create_tremor_engine(const FilterKind& filter, MedianVariants variants) {
  return std::visit(Overloaded{
                        [](const OneEuroParams& p) -> Stabilizer { return OneEuroFilter(p); },
                        [&](const SteadyMedianParams& p) -> Stabilizer { return SteadyMedian(p, variants); },
                        [&](const SpectralMedianParams& p) -> Stabilizer { return SpectralMedian(p, variants); },
                    },
                    filter);
}

Vec2 stabilizer_step(Stabilizer& stage, Vec2 p, double dt) noexcept {
  return std::visit([&](auto& s) { return s.step(p, dt); }, stage);
}

void stabilizer_reset(Stabilizer& stage) noexcept {
  std::visit([](auto& s) { s.reset(); }, stage);
}

}  // namespace calmhand::stabilizer
