#pragma once
// The engine's inside, for code that needs to look at its state (tests and
// the quality harness). The host only uses the functions of engine.hpp.

#include <cstdint>
#include <optional>

#include "calmhand/engine-host-core/engine.hpp"
#include "calmhand/engine-host-core/engine_config.hpp"
#include "calmhand/stabilizer-core/bmflc.hpp"
#include "calmhand/stabilizer-core/motion_lead.hpp"
#include "calmhand/stabilizer-core/stabilizer.hpp"
#include "calmhand/stabilizer-core/vec2.hpp"

namespace calmhand::engine {

enum class PinState : std::uint8_t { Idle = 0, Pinned = 1, Released = 2 };

struct PressFreeze {
  bool active = false;
  double elapsed_s = 0.0;
  stabilizer::Vec2 position{};
};

struct TremorEngine {
  TremorEngine(const EngineConfig& config, stabilizer::MedianVariants variants,
               stabilizer::LeadVariants lead_variants = {});

  std::optional<stabilizer::Vec2> previous_output;
  double output_speed = 0.0;  // smoothed, pixels per second
  PressFreeze freeze;
  EngineConfig config;
  stabilizer::Stabilizer stabilizer;
  bool precision = false;
  stabilizer::MotionLead lead;
  stabilizer::Vec2 press_anchor{};
  PinState pin_state = PinState::Idle;
  stabilizer::Vec2 pin_position{};
  std::optional<stabilizer::BmflcFilter> canceller;
  bool button_held = false;
  stabilizer::LeadVariants lead_variants;
};

}  // namespace calmhand::engine
