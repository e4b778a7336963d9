#include "calmhand/engine-host-core/tremor_engine.hpp"

#include <cmath>

#include "calmhand/engine-host-core/engine.hpp"
#include "calmhand/engine-host-core/engine_variants.hpp"

namespace calmhand::engine {
namespace {

using stabilizer::Vec2;

constexpr double kOutputSpeedTauS = 0.03;
constexpr double kMaxPressFreezeMs = 100.0;
constexpr double kMaxStepDt = 0.1;

bool accepted(double x, double y, double dt) noexcept {
  return std::isfinite(x) && std::isfinite(y) && std::isfinite(dt) && dt > 0.0 && dt <= kMaxStepDt;
}

// Press steadying: a click lands where the button went down. The cursor
// stands still for the freeze time (unless it was travelling fast), then
// stays on the press point until the steadied position leaves the pin
// radius; from then on the drag follows until the buttons are released.
// `steered` is the position the pin radius is measured on: the output before
// the motion lead, which equals `out` whenever the lead is off or drops its
// offset while held; with the lead's offset kept while held it leaves out
// the decaying offset, so the decay alone never pulls the cursor off the pin.
Vec2 steady_press(TremorEngine& e, Vec2 out, Vec2 steered, double dt, bool held) noexcept {
  const bool was = e.button_held;
  if (!held) {
    if (was) {
      e.pin_state = PinState::Idle;
      e.freeze = PressFreeze{};
    }
    e.button_held = false;
    return out;
  }
  e.button_held = true;
  if (!was) {
    e.pin_state = PinState::Pinned;
    e.press_anchor = steered;
    e.pin_position = out;
    if (e.config.freeze_on_press && e.output_speed <= e.config.freeze_max_speed_px_s) {
      e.freeze = PressFreeze{true, 0.0, out};
    } else {
      e.freeze.active = false;
    }
  }
  if (e.freeze.active) {
    const double limit_s =
        (e.config.press_freeze_ms > kMaxPressFreezeMs ? kMaxPressFreezeMs : e.config.press_freeze_ms) * 0.001;
    e.freeze.elapsed_s += dt;
    if (e.freeze.elapsed_s <= limit_s) return e.freeze.position;
    e.freeze.active = false;
  }
  if (e.pin_state == PinState::Pinned) {
    if (stabilizer::norm(steered - e.press_anchor) <= e.config.pin_radius_px) return e.pin_position;
    e.pin_state = PinState::Released;
  }
  return out;
}

}  // namespace

TremorEngine::TremorEngine(const EngineConfig& engine_config, stabilizer::MedianVariants variants,
                           stabilizer::LeadVariants lead_forms)
    : config(engine_config),
      stabilizer(stabilizer::create_tremor_engine(engine_config.filter, variants)),
      lead_variants(lead_forms) {
  if (config.bmflc_enabled) canceller.emplace(config.bmflc);
}

void TremorEngineDeleter::operator()(TremorEngine* engine) const noexcept { delete engine; }

EnginePtr build_engine_with_variants(std::uint8_t preset_index, MedianVariants variants,
                                     LeadVariants lead_variants) {
  return EnginePtr(new TremorEngine(preset_config(preset_index), variants, lead_variants));
}

EnginePtr build_engine(std::uint8_t preset_index) {
  return build_engine_with_variants(preset_index, kDefaultMedianVariants, kDefaultLeadVariants);
}

Point engine_step(TremorEngine* engine, double x, double y, double dt, std::uint16_t flags) noexcept {
  if (engine == nullptr || !accepted(x, y, dt)) return {x, y};
  TremorEngine& e = *engine;
  e.precision = (flags & kFlagPrecision) != 0;
  const bool button_down = (flags & kFlagButtonDown) != 0;

  const Vec2 raw{x, y};
  const Vec2 p = e.canceller ? e.canceller->step(raw, dt) : raw;
  Vec2 out = stabilizer::stabilizer_step(e.stabilizer, p, dt);
  const Vec2 steered = out;

  if (e.config.lead_enabled && e.stabilizer.index() == stabilizer::kOneEuroTag) {
    const Vec2 q = e.canceller ? e.canceller->residual_output() : out;
    out = stabilizer::MotionLead::step(e.config.lead, e.lead, out, q, dt, e.precision || button_down,
                                       e.lead_variants);
  }

  if (e.previous_output) {
    const double speed_raw = stabilizer::norm(out - *e.previous_output) / dt;
    e.output_speed += dt / (dt + kOutputSpeedTauS) * (speed_raw - e.output_speed);
  }
  e.previous_output = out;

  const Vec2 result = steady_press(e, out, steered, dt, button_down);
  return {result.x, result.y};
}

void reset_engine(TremorEngine* engine) noexcept {
  if (engine == nullptr) return;
  TremorEngine& e = *engine;
  e.previous_output.reset();
  e.output_speed = 0.0;
  e.freeze = PressFreeze{};
  stabilizer::stabilizer_reset(e.stabilizer);
  e.precision = false;
  e.lead.reset();
  e.press_anchor = Vec2{};
  e.pin_state = PinState::Idle;
  e.pin_position = Vec2{};
  if (e.canceller) e.canceller->reset();
  e.button_held = false;
}

void reset_engine_at(TremorEngine* engine, double x, double y) noexcept {
  if (engine == nullptr) return;
  reset_engine(engine);
  engine->pin_position = Vec2{x, y};
}

void drop_engine(EnginePtr engine) noexcept { engine.reset(); }

}  // namespace calmhand::engine
