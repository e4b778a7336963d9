#include <cmath>

#include <gtest/gtest.h>

#include "calmhand/platform-windows/snapshot.hpp"

namespace calmhand::host {
namespace {

struct FiguresCase {
  const char* what;
  SteadinessEnergies energies;
  bool has_figures;
  double drop_db;
  double gain;
  double pct;
  bool proves;
};

class SteadinessFiguresTable : public ::testing::TestWithParam<FiguresCase> {};

TEST_P(SteadinessFiguresTable, FollowsTheEnergies) {
  const FiguresCase& c = GetParam();
  const SteadinessFigures f = steadiness_figures(c.energies);
  ASSERT_EQ(f.tremor_drop_db.has_value(), c.has_figures);
  ASSERT_EQ(f.intent_gain.has_value(), c.has_figures);
  EXPECT_EQ(f.proves_steadiness, c.proves);
  EXPECT_NEAR(f.steadiness_pct, c.pct, 1e-9);
  if (c.has_figures) {
    EXPECT_NEAR(*f.tremor_drop_db, c.drop_db, 0.005);
    EXPECT_NEAR(*f.intent_gain, c.gain, 1e-12);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Bounds, SteadinessFiguresTable,
    ::testing::Values(
        FiguresCase{"ten_db", {100, 1.0, 0.1, 1.0, 1.0}, true, 10.0, 1.0, 90.0, true},
        FiguresCase{"filtered_gone", {100, 1.0, 0.0, 1.0, 1.0}, true, 40.0, 1.0, 100.0, true},
        FiguresCase{"filtered_louder", {100, 1.0, 5.0, 1.0, 1.0}, true, -6.99, 1.0, 0.0, false},
        FiguresCase{"gain_low", {100, 1.0, 0.3, 1.0, 0.84}, true, 5.23, 0.84, 70.0, false},
        FiguresCase{"gain_at_low_bound", {100, 1.0, 0.3, 1.0, 0.85}, true, 5.23, 0.85, 70.0, true},
        FiguresCase{"gain_at_high_bound", {100, 1.0, 0.3, 1.0, 1.2}, true, 5.23, 1.2, 70.0, true},
        FiguresCase{"gain_high", {100, 1.0, 0.3, 1.0, 1.21}, true, 5.23, 1.21, 70.0, false},
        FiguresCase{"residual_at_bound", {100, 1.0, 0.45, 1.0, 1.0}, true, 3.47, 1.0, 55.0, true},
        FiguresCase{"residual_high", {100, 1.0, 0.46, 1.0, 1.0}, true, 3.37, 1.0, 54.0, false},
        FiguresCase{"gain_clamped", {100, 1.0, 0.1, 1.0, 9.0}, true, 10.0, 4.0, 90.0, false},
        FiguresCase{"too_few_updates", {79, 1.0, 0.1, 1.0, 1.0}, false, 0, 0, 0.0, false},
        FiguresCase{"just_enough_updates", {80, 1.0, 0.1, 1.0, 1.0}, true, 10.0, 1.0, 90.0, true},
        FiguresCase{"raw_tremor_too_small", {100, 0.00009, 0.0, 1.0, 1.0}, false, 0, 0, 0.0, false},
        FiguresCase{"raw_intent_too_small", {100, 1.0, 0.1, 0.00009, 0.0}, false, 0, 0, 0.0, false},
        FiguresCase{"raw_not_a_number", {100, std::nan(""), 0.1, 1.0, 1.0}, false, 0, 0, 0.0, false}),
    [](const auto& param_info) { return std::string(param_info.param.what); });

TEST(OwnedHostSnapshot, KeepsItsTextsAfterTheSourceIsGone) {
  OwnedHostSnapshot* kept = nullptr;
  {
    std::string quit = "Ctrl+Alt+Shift+M";
    HostSnapshot s;
    s.quit_hotkey = quit;
    s.disarmed_reason = "echo-gate";
    s.echoes_seen = 7;
    kept = new OwnedHostSnapshot(s);
    quit.assign("overwritten text");
  }
  const OwnedHostSnapshot copy = *kept;
  delete kept;
  const HostSnapshot v = copy.view();
  EXPECT_EQ(v.quit_hotkey, std::optional<std::string_view>("Ctrl+Alt+Shift+M"));
  EXPECT_EQ(v.disarmed_reason, std::optional<std::string_view>("echo-gate"));
  EXPECT_FALSE(v.pause_hotkey.has_value());
  EXPECT_EQ(v.echoes_seen, 7u);
}

}  // namespace
}  // namespace calmhand::host
