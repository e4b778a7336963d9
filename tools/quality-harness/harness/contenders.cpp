/*
 * Puts the tremor engine and the plain baseline filters behind the one Stepper interface and
 * packages each as a Contender with a name, a kind and a factory. The factories capture plain
 * values (a preset index, variant flags or an unstepped prototype filter), so a call to make
 * starts from fresh state. The table and sweep functions assemble contenders into ordered lists,
 * and a contender's position in its list is the index by which run summaries are looked up.
 */
#include "contenders.hpp"

#include <cstdio>

#include "calmhand/engine-host-core/engine.hpp"
#include "calmhand/engine-host-core/engine_variants.hpp"
#include "calmhand/engine-host-core/tremor_engine.hpp"

namespace calmhand::quality_harness {

namespace {

// Cloning copy-constructs the engine instead of building the preset again: a rebuilt engine would
// lack the history gathered by earlier steps.
class EngineStepper final : public Stepper {
 public:
  explicit EngineStepper(engine::EnginePtr e) : engine_(std::move(e)) {}
  Position step(double x, double y, double dt, std::uint16_t flags) override {
    const engine::Point p = engine::engine_step(engine_.get(), x, y, dt, flags);
    return {p.x, p.y};
  }
  std::unique_ptr<Stepper> clone() const override {
    return std::make_unique<EngineStepper>(engine::EnginePtr(new engine::TremorEngine(*engine_)));
  }

 private:
  engine::EnginePtr engine_;
};

class RawStepper final : public Stepper {
 public:
  Position step(double x, double y, double, std::uint16_t) override { return {x, y}; }
  // There is no state to carry over, so a new stepper is as good as a copy.
  std::unique_ptr<Stepper> clone() const override { return std::make_unique<RawStepper>(); }
};

// Filter must be copyable, since clone copies the whole stepper with the filter's current state.
// The flag word is dropped, so baselines cannot react to it.
template <typename Filter>
class BaselineStepper final : public Stepper {
 public:
  explicit BaselineStepper(Filter f) : filter_(std::move(f)) {}
  Position step(double x, double y, double dt, std::uint16_t) override { return filter_.step(x, y, dt); }
  std::unique_ptr<Stepper> clone() const override { return std::make_unique<BaselineStepper>(*this); }

 private:
  Filter filter_;
};

template <typename Filter>
std::function<std::unique_ptr<Stepper>()> make_baseline(Filter prototype) {
  // The prototype is captured by value and never stepped; it is copied on every call.
  return [prototype] { return std::make_unique<BaselineStepper<Filter>>(prototype); };
}

// Templates with one placeholder leave b at its default, which snprintf ignores. Text beyond 63
// characters is cut.
std::string format(const char* fmt, double a, double b = 0.0) {
  char buf[64];
  std::snprintf(buf, sizeof buf, fmt, a, b);
  return buf;
}

}  // namespace

Variants previous_variants() {
  return Variants{.snap_requires_near_output = false,
                  .rate_from_mean_interval = true,
                  .snap_cross_fade = true,
                  .velocity_interval_floor = true,
                  .still_fade_release = false,
                  .low_pass_follows_shut_gate = true,
                  .lead_offset_kept_while_held = true};
}

Contender engine_contender(std::uint8_t preset_index) {
  Contender c;
  c.name = std::string(engine::preset_name(preset_index));
  c.kind = ContenderKind::preset;
  c.make = [preset_index] { return std::make_unique<EngineStepper>(engine::build_engine(preset_index)); };
  return c;
}

// Flags are copied by hand, nine into the median struct and one into the lead struct, so a flag
// added to Variants has no effect until it is copied here too.
Contender engine_variant_contender(std::uint8_t preset_index, Variants v, std::string suffix) {
  Contender c;
  c.name = std::string(engine::preset_name(preset_index)) + suffix;
  c.kind = ContenderKind::variant;
  c.make = [preset_index, v] {
    engine::MedianVariants mv;
    mv.snap_requires_near_output = v.snap_requires_near_output;
    mv.rate_from_mean_interval = v.rate_from_mean_interval;
    mv.snap_cross_fade = v.snap_cross_fade;
    mv.velocity_interval_floor = v.velocity_interval_floor;
    mv.still_fade_release = v.still_fade_release;
    mv.low_pass_follows_shut_gate = v.low_pass_follows_shut_gate;
    mv.window_grows_by_newest = v.window_grows_by_newest;
    mv.low_pass_follows_still_fade = v.low_pass_follows_still_fade;
    mv.gate_rise_keeps_offset = v.gate_rise_keeps_offset;
    const engine::LeadVariants lv{.offset_kept_while_held = v.lead_offset_kept_while_held};
    return std::make_unique<EngineStepper>(engine::build_engine_with_variants(preset_index, mv, lv));
  };
  return c;
}

Contender raw_contender() {
  Contender c;
  c.name = "raw";
  c.kind = ContenderKind::baseline;
  c.make = [] { return std::make_unique<RawStepper>(); };
  return c;
}

Contender one_euro_contender(double min_cutoff_hz, double beta) {
  Contender c;
  // Cutoff 0.5 and beta 0.003 give "1euro-0.5Hz-b0.003". The curve label leaves the cutoff out, so
  // points that differ only in cutoff share a curve.
  c.name = format("1euro-%.2gHz-b%.3g", min_cutoff_hz, beta);
  c.kind = ContenderKind::baseline;
  c.curve = format("One Euro, beta %.3g", beta);
  c.parameter = min_cutoff_hz;
  c.make = make_baseline(OneEuroBaseline(min_cutoff_hz, beta, 1.0));
  return c;
}

Contender one_pole_contender(double cutoff_hz) {
  Contender c;
  c.name = format("lowpass-%.2gHz", cutoff_hz);
  c.kind = ContenderKind::baseline;
  c.curve = "one-pole low-pass";
  c.parameter = cutoff_hz;
  c.make = make_baseline(OnePoleBaseline(cutoff_hz));
  return c;
}

Contender moving_median_contender(double window_s) {
  Contender c;
  // The name is in milliseconds but the parameter stays in seconds: 0.1 gives "median-100ms" and
  // 0.1.
  c.name = format("median-%.0fms", window_s * 1000.0);
  c.kind = ContenderKind::baseline;
  c.curve = "moving median";
  c.parameter = window_s;
  c.make = make_baseline(MovingMedianBaseline(window_s));
  return c;
}

std::vector<Contender> table_contenders() {
  std::vector<Contender> list;
  list.push_back(raw_contender());
  for (std::uint8_t i = 0; i < engine::kPresetCount; ++i) list.push_back(engine_contender(i));
  // The presets above are the engines as built; these rows are the median
  // presets with their original snap and rate rules, to keep the change in
  // view.
  for (std::uint8_t i : std::initializer_list<std::uint8_t>{3, 4, 5, 6}) {
    list.push_back(engine_variant_contender(i, {}, " original"));
  }
  list.push_back(one_euro_contender(1.0, 0.01));
  list.push_back(one_euro_contender(0.5, 0.003));
  list.push_back(one_pole_contender(3.0));
  list.push_back(moving_median_contender(0.1));
  return list;
}

std::vector<Contender> sweep_contenders() {
  std::vector<Contender> list;
  for (double fc : {0.25, 0.5, 1.0, 2.0, 4.0, 8.0}) list.push_back(one_euro_contender(fc, 0.01));
  for (double fc : {0.25, 0.5, 1.0, 2.0, 4.0, 8.0}) list.push_back(one_euro_contender(fc, 0.003));
  for (double fc : {0.5, 1.0, 2.0, 3.0, 5.0, 8.0, 12.0}) list.push_back(one_pole_contender(fc));
  for (double w : {0.02, 0.05, 0.1, 0.15, 0.2, 0.3, 0.4}) list.push_back(moving_median_contender(w));
  // The factory functions mark these as baselines. Some also appear in the table list under the
  // same name, so the kind is what tells the two apart.
  for (Contender& c : list) c.kind = ContenderKind::sweep;
  return list;
}

}  // namespace calmhand::quality_harness
