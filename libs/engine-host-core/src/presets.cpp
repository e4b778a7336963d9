#include <algorithm>

#include "calmhand/engine-host-core/engine.hpp"
#include "calmhand/engine-host-core/engine_config.hpp"

namespace calmhand::engine {
namespace {

using stabilizer::OneEuroParams;
using stabilizer::SpectralMedianParams;
using stabilizer::SteadyMedianParams;

EngineConfig base(FilterKind filter, double pin_radius_px, double press_freeze_ms, bool lead_enabled,
                  bool bmflc_enabled) {
  EngineConfig c;
  c.filter = filter;
  c.pin_radius_px = pin_radius_px;
  c.press_freeze_ms = press_freeze_ms;
  c.freeze_max_speed_px_s = 600.0;
  c.freeze_on_press = true;
  c.bmflc = BmflcConfig{
      .band_low_hz = 4.0,
      .band_high_hz = 12.0,
      .band_step_hz = 0.5,
      .cancel_low_hz = 5.0,
      .slow_cutoff_hz = 2.0,
      .residual_clamp_px = 45.0,
      .max_residual_px = 15.0,
      .forgetting_tau_s = 0.75,
      .initial_covariance = 1.0,
      .covariance_load = 1e-6,
      .covariance_trace_cap = 1e6,
      .full_gain_speed = 40.0,
      .zero_gain_speed = 1200.0,
      .max_adapt_speed = 800.0,
      .max_adapt_accel = 400.0,
      .hold_s = 0.3,
      .gain_fall_rate = 40.0,
      .gain_rise_rate = 4.0,
  };
  c.lead = LeadConfig{
      .lead_time_s = 0.22,
      .max_offset_px = 24.0,
      .velocity_cutoff_hz = 6.0,
      .accel_cutoff_hz = 7.0,
      .speed_low = 25.0,
      .speed_high = 100.0,
      .stop_time_low_s = 0.05,
      .stop_time_high_s = 0.15,
      .jitter_low = 35.0,
      .jitter_high = 110.0,
      .jitter_tau_s = 0.05,
      .gain_rate = 12.0,
      .offset_cutoff_hz = 3.5,
  };
  c.lead_enabled = lead_enabled;
  c.bmflc_enabled = bmflc_enabled;
  return c;
}

SteadyMedianParams steady(double window_s, double min_cutoff_hz, double energy_floor, double ratio_low,
                          double ratio_high) {
  return SteadyMedianParams{
      .median_window_s = window_s,
      .median_capacity = 1024,
      .smooth_min_cutoff_hz = min_cutoff_hz,
      .smooth_beta = 0.0,
      .smooth_d_cutoff_hz = 1.0,
      .snap_px = 0.5,
      .energy_floor = energy_floor,
      .ratio_low = ratio_low,
      .ratio_high = ratio_high,
  };
}

}  // namespace

EngineConfig preset_config(std::uint8_t preset_index) {
  switch (preset_index) {
    case 1:  // heavy
      return base(OneEuroParams{0.5, 0.7, 1.0}, 12.0, 80.0, true, true);
    case 2: {  // conservative: fits the whole band, cancels from 7 Hz up
      EngineConfig c = base(OneEuroParams{0.9, 0.9, 1.0}, 12.0, 80.0, false, true);
      c.bmflc.cancel_low_hz = 7.0;
      return c;
    }
    case 3:  // steady_smoother
      return base(steady(0.18, 0.8, 2500.0, 0.15, 0.6), 12.0, 80.0, false, false);
    case 4:  // spectral_steady
      return base(SpectralMedianParams{.low_cutoff_hz = 2.5,
                                       .high_cutoff_hz = 4.0,
                                       .energy_tau_s = 0.05,
                                       .ratio_rise_tau_s = 0.03,
                                       .ratio_fall_tau_s = 0.05,
                                       .ratio_epsilon = 1e-6,
                                       .low_energy_floor = 20.0,
                                       .min_window_s = 0.005,
                                       .max_window_s = 0.3,
                                       .window_exponent = 2.0,
                                       .median_capacity = 1024,
                                       .out_min_cutoff_hz = 0.8,
                                       .out_cutoff_span_hz = 40.0,
                                       .out_speed_gain = 0.06},
                  12.0, 80.0, false, false);
    case 5:  // steady_gentle
      return base(steady(0.1, 1.4, 2500.0, 0.22, 0.68), 6.0, 50.0, false, false);
    case 6:  // steady_strong
      return base(steady(0.24, 0.55, 1200.0, 0.1, 0.45), 12.0, 85.0, false, false);
    default:  // 0 reference, and every index out of range
      return base(OneEuroParams{0.9, 0.9, 1.0}, 12.0, 80.0, false, true);
  }
}

std::optional<Preset> preset_from_name(std::string_view name) {
  const auto it = std::find(kPresetNames.begin(), kPresetNames.end(), name);
  if (it == kPresetNames.end()) return std::nullopt;
  return static_cast<Preset>(it - kPresetNames.begin());
}

std::string_view preset_name(std::uint8_t index) {
  return index < kPresetCount ? kPresetNames[index] : kPresetNames[0];
}

}  // namespace calmhand::engine
