#pragma once
// The real host on the simulated desktop, moved by the synthetic hand: the
// parts the simulated-desktop runner and the Linux program's host thread
// are both made of. Everything here runs on the one thread that is the
// host thread.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "calmhand/platform-windows/hook_loop_state.hpp"
#include "calmhand/platform-windows/host_thread.hpp"
#include "calmhand/platform-windows/injector.hpp"
#include "calmhand/platform-windows/sim/sim_desktop.hpp"
#include "calmhand/synthetic-hand/hand.hpp"
#include "calmhand/synthetic-hand/scenario.hpp"

namespace calmhand::host {
class HostControl;
class HostWriter;
}  // namespace calmhand::host

namespace calmhand::sim_runner {

// What the simulated desktop can do wrong for a while.
enum class Fault : std::uint8_t { none, mismatch, send_fail, silent_hook };

// "none", "mismatch", "send-fail", "silent-hook".
std::string_view fault_name(Fault fault);
std::optional<Fault> fault_from_name(std::string_view name);

// The hand's movement: the scenarios one after the other, part_s seconds
// each, the k-th with seed + k, each part starting 8 ms after the last
// sample of the one before.
struct HandPath {
  std::vector<synthetic_hand::HandSample> samples;
  // Where each part begins in samples (a part without samples has none).
  std::vector<std::size_t> part_starts;
};
HandPath hand_path(const std::vector<synthetic_hand::ScenarioKind>& kinds, std::uint64_t seed, double part_s,
                   double tremor_px, double rate_hz);

// The simulated desktop with the host's clock and injector on it.
struct SimulatedHost {
  explicit SimulatedHost(const host::sim::SimOptions& options) : sim(options) {}

  host::sim::SimDesktop sim;
  host::HostClock clock{sim};
  host::Injector injector{sim, clock};
};

struct StartedHost {
  std::unique_ptr<host::HostLoop> loop;
  std::optional<std::uint32_t> exit_code;  // the host ended the process while starting
};

// Starts the host loop from the calling thread, which becomes the host
// thread, on `api` (the desktop itself or a wrapper of it), and lets the
// simulation run it: each time the thread retrieves messages the loop pumps
// one (and tears down once it says it has ended), and each settle sends
// what the injector queued, then runs the host's pending file writes when
// it is given a writer of its own. The desktop is settled once.
StartedHost start_host(SimulatedHost& simulated, host::WinApi& api, host::HostControl& control,
                       std::filesystem::path data_dir, host::HostWriter* writer = nullptr);

// The host's mode, when its loop state is free to borrow.
std::optional<host::HostMode> borrowed_mode();

// Plays samples after the first on the desktop while keep_going() holds:
// each advances the simulated clock by its interval (waiting for it on the
// wall clock too when real_time), moves the mouse by its step from the
// sample before and presses or releases the buttons that changed, then
// settles the desktop and calls after_each(). Moves are relative, so a part
// carries on from wherever the cursor is: the first sample of each part in
// part_starts only sets where it starts from, once on_part(k) was told that
// part k begins.
struct HandPlay {
  std::span<const synthetic_hand::HandSample> samples;
  std::span<const std::size_t> part_starts;
  bool real_time = false;
  std::function<bool()> keep_going;
  std::function<void(std::size_t part)> on_part;
  std::function<void()> after_each;
};
void play_hand(host::sim::SimDesktop& sim, const HandPlay& play);

// One fault for a while: on once the time reaches at_s, off again for_s
// seconds later, never again after that.
class FaultWindow {
 public:
  FaultWindow(host::sim::SimDesktop& sim, Fault fault, double at_s, double for_s)
      : sim_(sim), fault_(fault), at_s_(at_s), for_s_(for_s) {}

  // Switches the fault as the time t_s demands; what changed, in words
  // (nothing for a change that does not show).
  std::vector<std::string> update(double t_s);
  bool started() const { return on_ || done_; }

 private:
  std::string apply(bool on);

  host::sim::SimDesktop& sim_;
  Fault fault_;
  double at_s_;
  double for_s_;
  bool on_ = false;
  bool done_ = false;
};

}  // namespace calmhand::sim_runner
