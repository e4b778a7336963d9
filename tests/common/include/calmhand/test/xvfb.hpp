#pragma once
// One X display for a suite that starts programs with windows: when no
// DISPLAY is set, an Xvfb is started for the whole test program and DISPLAY
// points at it until the program ends. Registered once per suite:
//
//   const auto* g_display = ::testing::AddGlobalTestEnvironment(new calmhand::test::XvfbDisplay);

#include <sys/types.h>

#include <gtest/gtest.h>

namespace calmhand::test {

class XvfbDisplay final : public ::testing::Environment {
 public:
  void SetUp() override;
  void TearDown() override;

 private:
  pid_t xvfb_ = -1;
};

}  // namespace calmhand::test
