#pragma once
// The complete, fixed parameter record of one engine, and the table that
// gives it for each preset. Nothing is configurable beyond the preset.

#include <cstdint>

#include "calmhand/stabilizer-core/bmflc.hpp"
#include "calmhand/stabilizer-core/motion_lead.hpp"
#include "calmhand/stabilizer-core/stabilizer.hpp"

namespace calmhand::engine {

using stabilizer::BmflcConfig;
using stabilizer::FilterKind;
using stabilizer::LeadConfig;

struct EngineConfig {
  FilterKind filter;
  // How far the steadied position may wander from a press point before the
  // cursor leaves it (pixels).
  double pin_radius_px = 12.0;
  // How long a press freezes the cursor (ms); above 100 counts as 100.
  double press_freeze_ms = 80.0;
  // A press freezes only at a smoothed output speed up to this (pixels/s).
  double freeze_max_speed_px_s = 600.0;
  bool freeze_on_press = true;
  BmflcConfig bmflc;
  LeadConfig lead;
  bool lead_enabled = false;
  bool bmflc_enabled = false;
  friend bool operator==(const EngineConfig&, const EngineConfig&) = default;
};

// The configuration of a preset; index 0 and every index above 6 give the
// reference configuration.
EngineConfig preset_config(std::uint8_t preset_index);

}  // namespace calmhand::engine
