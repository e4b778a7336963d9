/*
 * Pins down what each preset index stands for: its name, its configuration and the engine built
 * from it. Expected values are written out as literals, so a change to a preset has to be made
 * here as well. The tests go from the configuration to the built engine, checking that the engine
 * holds the same configuration and the matching filter and canceller. Two of them then compare
 * whole engines, one by stepping them side by side and one by their cancel masks.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <variant>

#include "calmhand/engine-host-core/engine.hpp"
#include "calmhand/engine-host-core/engine_config.hpp"
#include "calmhand/engine-host-core/tremor_engine.hpp"

namespace calmhand::engine {
namespace {

using stabilizer::OneEuroParams;
using stabilizer::SpectralMedianParams;
using stabilizer::SteadyMedianParams;

TEST(Presets, NamesRoundTripAndNoOtherSpellingIsAccepted) {
  // Two presets sharing a name would fail here, because that name can parse back to only one
  // index.
  for (std::uint8_t i = 0; i < kPresetCount; ++i) {
    const auto parsed = preset_from_name(preset_name(i));
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(static_cast<std::uint8_t>(*parsed), i);
  }
  // An index past the last preset gets the name of preset 0, in line with the engine that
  // build_engine returns for it.
  EXPECT_EQ(preset_name(std::uint8_t{7}), "reference");
  EXPECT_EQ(preset_name(std::uint8_t{255}), "reference");
  EXPECT_EQ(preset_name(Preset::steady_strong), "steady_strong");
  // Matching is exact: a change of case, a hyphen for the underscore, a trailing space or a
  // newline each make the name unknown.
  for (const char* wrong : {"", "Reference", "steady-smoother", "steady_smoother ", "STEADY_GENTLE", "heavy\n"}) {
    EXPECT_FALSE(preset_from_name(wrong).has_value()) << wrong;
  }
}

TEST(Presets, TableOfTheDifferingFields) {
  struct Row {
    std::uint8_t index;
    // Position of the parameter type in the filter variant: 0 one-euro, 1 steady median, 2
    // spectral median. The engine's stabilizer variant has to keep the same order, as both are
    // compared with this tag.
    std::size_t filter_tag;
    double pin_radius_px;
    double press_freeze_ms;
    bool lead;
    bool bmflc;
  };
  const Row rows[] = {
      {0, 0, 12.0, 80.0, false, true}, {1, 0, 12.0, 80.0, true, true},   {2, 0, 12.0, 80.0, false, true},
      {3, 1, 12.0, 80.0, false, false}, {4, 2, 12.0, 80.0, false, false}, {5, 1, 6.0, 50.0, false, false},
      {6, 1, 12.0, 85.0, false, false},
  };
  const EngineConfig reference = preset_config(0);
  for (const auto& row : rows) {
    const EngineConfig c = preset_config(row.index);
    EXPECT_EQ(c.filter.index(), row.filter_tag) << int(row.index);
    EXPECT_EQ(c.pin_radius_px, row.pin_radius_px) << int(row.index);
    EXPECT_EQ(c.press_freeze_ms, row.press_freeze_ms) << int(row.index);
    EXPECT_EQ(c.lead_enabled, row.lead) << int(row.index);
    EXPECT_EQ(c.bmflc_enabled, row.bmflc) << int(row.index);
    EXPECT_EQ(c.freeze_max_speed_px_s, 600.0);
    EXPECT_TRUE(c.freeze_on_press);
    // The canceller and lead blocks are the same everywhere but for the
    // conservative preset's cancel frequency.
    BmflcConfig bmflc = c.bmflc;
    EXPECT_EQ(bmflc.cancel_low_hz, row.index == 2 ? 7.0 : 5.0);
    // Only the local copy is levelled to the reference value, so one comparison covers the
    // remaining canceller fields while c stays intact for the check against the built engine.
    bmflc.cancel_low_hz = 5.0;
    EXPECT_EQ(bmflc, reference.bmflc);
    EXPECT_EQ(c.lead, reference.lead);

    // The canceller exists only where the configuration enables it, so code that reaches into it
    // must first know that the preset has one.
    const EnginePtr e = build_engine(row.index);
    EXPECT_EQ(e->canceller.has_value(), row.bmflc);
    EXPECT_EQ(e->stabilizer.index(), row.filter_tag);
    EXPECT_EQ(e->config, c);
  }
}

// The numbers are matched to fields by position, so reordering the members of a parameter struct
// changes what each of them is checked against.
TEST(Presets, FilterParameters) {
  EXPECT_EQ(std::get<OneEuroParams>(preset_config(0).filter), (OneEuroParams{0.9, 0.9, 1.0}));
  EXPECT_EQ(std::get<OneEuroParams>(preset_config(1).filter), (OneEuroParams{0.5, 0.7, 1.0}));
  EXPECT_EQ(std::get<OneEuroParams>(preset_config(2).filter), (OneEuroParams{0.9, 0.9, 1.0}));
  EXPECT_EQ(std::get<SteadyMedianParams>(preset_config(3).filter),
            (SteadyMedianParams{0.18, 1024, 0.8, 0.0, 1.0, 0.5, 2500.0, 0.15, 0.6}));
  EXPECT_EQ(std::get<SteadyMedianParams>(preset_config(5).filter),
            (SteadyMedianParams{0.1, 1024, 1.4, 0.0, 1.0, 0.5, 2500.0, 0.22, 0.68}));
  EXPECT_EQ(std::get<SteadyMedianParams>(preset_config(6).filter),
            (SteadyMedianParams{0.24, 1024, 0.55, 0.0, 1.0, 0.5, 1200.0, 0.1, 0.45}));
  EXPECT_EQ(std::get<SpectralMedianParams>(preset_config(4).filter),
            (SpectralMedianParams{2.5, 4.0, 0.05, 0.03, 0.05, 1e-6, 20.0, 0.005, 0.3, 2.0, 1024, 0.8, 40.0, 0.06}));
  const auto lead = preset_config(1).lead;
  EXPECT_EQ(lead, (LeadConfig{0.22, 24.0, 6.0, 7.0, 25.0, 100.0, 0.05, 0.15, 35.0, 110.0, 0.05, 12.0, 3.5}));
  EXPECT_EQ(preset_config(0).bmflc, (BmflcConfig{4.0, 12.0, 0.5, 5.0, 2.0, 45.0, 15.0, 0.75, 1.0, 1e-6, 1e6, 40.0,
                                                 1200.0, 800.0, 400.0, 0.3, 40.0, 4.0}));
}

TEST(Presets, OutOfRangeIndexBuildsTheReferenceEngine) {
  const EnginePtr zero = build_engine(0);
  for (std::uint8_t index : {std::uint8_t{7}, std::uint8_t{200}, std::uint8_t{255}}) {
    const EnginePtr other = build_engine(index);
    EXPECT_EQ(other->config, zero->config);
    // Engines carry state from step to step, so each index gets a fresh twin; one already stepped
    // would start from a different history and the outputs would part.
    const EnginePtr twin = build_engine(0);
    // The input drifts by 1 px per sample with a 3 px wobble, and the button is down for the first
    // 10 of every 50 samples. The 300 steps thus cover six presses of 80 ms, so press handling is
    // compared as well as plain filtering.
    for (int i = 0; i < 300; ++i) {
      const double x = 100.0 + 3.0 * std::sin(i * 0.4) + i;
      const Point a = engine_step(twin.get(), x, 50.0, 0.008, i % 50 < 10 ? kFlagButtonDown : 0);
      const Point b = engine_step(other.get(), x, 50.0, 0.008, i % 50 < 10 ? kFlagButtonDown : 0);
      ASSERT_EQ(a, b) << i;
    }
  }
}

TEST(Presets, ConservativeFitsTheWholeBandButCancelsFromSevenHertz) {
  const EnginePtr ref = build_engine(0);
  const EnginePtr con = build_engine(2);
  int differing = 0;
  // Both engines fit the same frequencies and differ only in which of them they subtract. At 6.5
  // Hz the masks are 1 and 0, at 7.0 Hz both are 1, because the lower limit is inclusive.
  for (std::size_t i = 0; i < stabilizer::BmflcFilter::kFrequencies; ++i) {
    const double f = ref->canceller->frequency(i);
    EXPECT_EQ(con->canceller->frequency(i), f);
    EXPECT_EQ(ref->canceller->cancel_mask(i), f >= 5.0 ? 1.0 : 0.0) << f;
    EXPECT_EQ(con->canceller->cancel_mask(i), f >= 7.0 ? 1.0 : 0.0) << f;
    // The comparison adds 1 for each frequency that just one of the two engines cancels.
    differing += ref->canceller->cancel_mask(i) != con->canceller->cancel_mask(i);
  }
  EXPECT_EQ(differing, 4);  // 5.0, 5.5, 6.0, 6.5 Hz
  EngineConfig a = ref->config;
  EngineConfig b = con->config;
  // Giving both copies the same cancel limit makes the equality below prove that no other field
  // differs; the engines' own configurations are untouched.
  a.bmflc.cancel_low_hz = b.bmflc.cancel_low_hz = 0.0;
  EXPECT_EQ(a, b);
}

}  // namespace
}  // namespace calmhand::engine
