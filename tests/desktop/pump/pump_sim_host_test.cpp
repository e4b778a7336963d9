// The real host on the simulated desktop feeding the real pump: the page's
// snapshots follow the host from confirming to helping, and the tray's quit
// ends the program through the pump.

#include <gtest/gtest.h>

#include "calmhand/desktop/pump/status_pump.hpp"
#include "calmhand/platform-windows/tray.hpp"
#include "calmhand/platform-windows/tray_icon.hpp"
#include "calmhand/platform-windows/win_api.hpp"
#include "host_fixture.hpp"

namespace calmhand::desktop {
namespace {

class PumpOnSimDesktop : public host::testing::HostScenario {
 protected:
  FakeClock pump_clock;
  PumpChannel channel = make_pump_channel();
  std::shared_ptr<PumpQueueStats> stats = std::make_shared<PumpQueueStats>();
  std::vector<std::string> snapshots;
  std::vector<int> exits;
  std::unique_ptr<StatusPump> pump;
  std::vector<host::HostEvent> events;

  void SetUp() override {
    control.offer_observer(std::make_unique<PumpObserver>(channel.sender, stats));
    channel.sender = PumpSender();
    StatusPumpParts parts;
    parts.shell.emit = [this](std::string_view event, std::string_view payload) {
      if (event == "host://snapshot") snapshots.emplace_back(payload);
      return true;
    };
    parts.shell.request_exit = [this](int code) {
      exits.push_back(code);
      return true;
    };
    parts.stats = stats;
    parts.clock = &pump_clock;
    parts.diag = [](std::string_view) {};
    pump = std::make_unique<StatusPump>(parts);
    start();
  }

  // What the pump thread does: take every waiting message, then its timed
  // duties, once per 25 ms of the host's virtual time.
  void pump_for(std::uint64_t ms) {
    for (std::uint64_t t = 0; t < ms; t += kPumpWaitMs) {
      run_ms(kPumpWaitMs);
      pump_clock.advance_ms(kPumpWaitMs);
      drain();
    }
  }
  void drain() {
    for (;;) {
      auto got = channel.receiver.receive_until(std::chrono::steady_clock::now());
      if (!std::holds_alternative<PumpMessage>(got)) break;
      stats->in_flight.fetch_sub(1);
      if (auto* e = std::get_if<host::HostEvent>(&std::get<PumpMessage>(got))) events.push_back(*e);
      pump->on_message(std::move(std::get<PumpMessage>(got)));
    }
    pump->after_pass();
  }
  bool any_snapshot_with(std::string_view verdict) const {
    const std::string key = std::string(R"("verdict_key":")") + std::string(verdict) + "\"";
    for (const auto& s : snapshots)
      if (s.find(key) != std::string::npos) return true;
    return false;
  }
};

TEST_F(PumpOnSimDesktop, SnapshotsFollowTheHostFromConfirmingToHelping) {
  pump_for(500);
  ASSERT_FALSE(snapshots.empty());
  EXPECT_EQ(snapshots.front().find(R"("verdict_key":"helping")"), std::string::npos) << snapshots.front();
  EXPECT_NE(snapshots.front().find(R"("armed":false)"), std::string::npos) << snapshots.front();

  // A steady hand moving: the host arms and steadies.
  for (int i = 0; i < 400 && !any_snapshot_with("helping"); ++i) {
    move(2, (i % 3) - 1, 8);
    pump_clock.advance_ms(8);
    drain();
  }
  EXPECT_TRUE(any_snapshot_with("helping"));
  EXPECT_NE(snapshots.back().find(R"("armed":true)"), std::string::npos) << snapshots.back();
  EXPECT_EQ(stats->dropped.load(), 0u);
}

// The emergency quit hotkey takes the same road as the tray's quit item:
// host event 2, then the pump asks the shell for exit 0.
TEST_F(PumpOnSimDesktop, TheHostsQuitEndsTheProgramThroughThePump) {
  pump_for(100);
  ASSERT_TRUE(sim.press_hotkey(host::kModControl | host::kModAlt, host::kVkM));
  sim.settle();
  pump_for(100);
  EXPECT_FALSE(host->running());
  EXPECT_EQ(events, (std::vector<host::HostEvent>{host::HostEvent::Quit}));
  EXPECT_EQ(exits, (std::vector<int>{0}));
}

}  // namespace
}  // namespace calmhand::desktop
