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

// Dispatch by the tag with get_if: no exception path inside the step (a
// stage is never valueless, it is built once and only stepped afterwards).
Vec2 stabilizer_step(Stabilizer& stage, Vec2 p, double dt) noexcept {
  if (auto* one_euro = std::get_if<OneEuroFilter>(&stage)) return one_euro->step(p, dt);
  if (auto* steady = std::get_if<SteadyMedian>(&stage)) return steady->step(p, dt);
  if (auto* spectral = std::get_if<SpectralMedian>(&stage)) return spectral->step(p, dt);
  return p;
}

void stabilizer_reset(Stabilizer& stage) noexcept {
  if (auto* one_euro = std::get_if<OneEuroFilter>(&stage)) one_euro->reset();
  if (auto* steady = std::get_if<SteadyMedian>(&stage)) steady->reset();
  if (auto* spectral = std::get_if<SpectralMedian>(&stage)) spectral->reset();
}

}  // namespace calmhand::stabilizer
