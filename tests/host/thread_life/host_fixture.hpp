#pragma once
// A host run on the simulated desktop, driven from the test thread: the
// simulation pumps the host's loop whenever a message is waiting and runs
// the injector's take-and-send step while it settles.

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "calmhand/platform-windows/control.hpp"
#include "calmhand/platform-windows/hook_loop_state.hpp"
#include "calmhand/platform-windows/host_thread.hpp"
#include "calmhand/platform-windows/host_writer.hpp"
#include "calmhand/platform-windows/injector.hpp"
#include "calmhand/platform-windows/sim/sim_desktop.hpp"
#include "calmhand/platform-windows/snapshot.hpp"
#include "calmhand/test/temp_dir.hpp"

namespace calmhand::host {

// Pixels in failure messages as "(x, y)".
inline void PrintTo(const Point& p, std::ostream* os) { *os << "(" << p.x << ", " << p.y << ")"; }

}  // namespace calmhand::host

namespace calmhand::host::testing {

class RecordingObserver final : public HostObserver {
 public:
  void on_status(const HostSnapshot& snapshot) override { statuses.emplace_back(snapshot); }
  void on_trace_sample(const TraceSample& sample) override { samples.push_back(sample); }
  QueueStats queue_stats() override { return stats; }
  void on_host_event(HostEvent event) override { events.push_back(event); }

  std::vector<OwnedHostSnapshot> statuses;
  std::vector<TraceSample> samples;
  std::vector<HostEvent> events;
  QueueStats stats;
};

class HostScenario : public ::testing::Test {
 protected:
  explicit HostScenario(sim::SimOptions options = {});
  ~HostScenario() override;

  // Registers a recording observer (before start, as the desktop does).
  RecordingObserver& register_observer();
  // Runs the start-up; the loop is then pumped by the simulation.
  void start();
  // Quit through the stop request and let the loop end and tear down.
  void stop();
  // Virtual time passes; timers fire, the loop and the injector run.
  void run_ms(std::uint64_t ms) { sim.advance_ms(ms); }

  // The event texts of diag.jsonl in order.
  std::vector<std::string> diag_events() const;
  // Those from `first` on (an index into diag_events()).
  std::vector<std::string> diag_events_from(std::size_t first) const;
  bool logged(const std::string& event) const;
  std::size_t count_logged(const std::string& event) const;

  // The hook loop state of the running host (the test thread is the host
  // thread); the borrow must be dropped before the host runs again.
  LoopStateCell::Borrow loop_state();
  HostMode mode();

  // A real relative move, with the loop and injector settled afterwards.
  void move(std::int32_t dx, std::int32_t dy, std::uint64_t after_ms = 8);
  // Moves until armed or the budget runs out; true when armed.
  bool arm_with_moves(int budget = 200);
  const HostSnapshot* last_status() const;

  void request(std::atomic<std::uint8_t>& flag, std::uint8_t value) { control.request(flag, value); }
  // The writer stops running as the simulation settles, and starts again.
  void pause_writer();
  void resume_writer();

  test::TempDir dir;
  sim::SimDesktop sim;
  HostControl control;
  HostClock clock;
  Injector injector;
  // The host's writer, run by the simulation as it settles (like the
  // injector); its retry pauses follow virtual time.
  HostWriter writer;
  RecordingObserver* observer = nullptr;
  std::unique_ptr<HostLoop> host;
  HostEnvironment env;

 private:
  int pump_token_ = -1;
  int injector_token_ = -1;
  int writer_token_ = -1;
};

}  // namespace calmhand::host::testing
