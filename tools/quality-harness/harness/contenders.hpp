#pragma once
// The filters the harness scores: the engine's presets as built (and, for
// the median presets, with their original snap and rate rules), and the
// plain baselines. Each contender builds a fresh stepper per trace.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "calmhand/quality-harness/baselines.hpp"

namespace calmhand::quality_harness {

class Stepper {
 public:
  virtual ~Stepper() = default;
  // One real move: raw pixel, the host's interval, the engine flag word.
  virtual Position step(double x, double y, double dt, std::uint16_t flags) = 0;
  // An independent copy in the same state (to ask what a step would have
  // given with other flags).
  virtual std::unique_ptr<Stepper> clone() const = 0;
};

enum class ContenderKind : std::uint8_t { preset, variant, baseline, sweep };

struct Contender {
  std::string name;
  ContenderKind kind = ContenderKind::baseline;
  std::string curve;     // sweeps: the curve this point belongs to
  double parameter = 0;  // sweeps: the swept value
  std::function<std::unique_ptr<Stepper>()> make;
};

// The engine's alternative forms (engine_variants.hpp), all off by default.
struct Variants {
  bool snap_requires_near_output = false;
  bool rate_from_mean_interval = false;
  bool snap_cross_fade = false;
  bool velocity_interval_floor = false;
  bool still_fade_release = false;
  bool low_pass_follows_shut_gate = false;
  bool lead_offset_kept_while_held = false;
  bool window_grows_by_newest = false;
  bool low_pass_follows_still_fade = false;
  bool gate_rise_keeps_offset = false;
};

// The median presets' forms before the fast-reach fixes.
Variants previous_variants();

Contender engine_contender(std::uint8_t preset_index);
Contender engine_variant_contender(std::uint8_t preset_index, Variants variants, std::string suffix);
Contender raw_contender();
Contender one_euro_contender(double min_cutoff_hz, double beta);
Contender one_pole_contender(double cutoff_hz);
Contender moving_median_contender(double window_s);

// The table's line-up: raw, the seven presets, the original forms of the median
// presets, two One Euro settings, a low-pass and a moving median.
std::vector<Contender> table_contenders();
// The baseline curves of the lag-against-reduction plot.
std::vector<Contender> sweep_contenders();

}  // namespace calmhand::quality_harness
