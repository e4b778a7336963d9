#pragma once
// The input host of the Linux program: the real host loop on the simulated
// Windows desktop, moved in real time by the synthetic hand (tremor,
// reaches, hovering, clicks), on its own thread. What happens on the
// desktop is printed as it happens, for a person watching the run.

#include <cstdint>
#include <filesystem>
#include <string>

#include "calmhand/sim-runner/hand_drive.hpp"
#include "calmhand/support/result.hpp"

namespace calmhand::host {
class HostControl;
}

namespace calmhand::desktop::linux_program {

struct SimHostOptions {
  double tremor_px = 3.0;
  double rate_hz = 125.0;
  sim_runner::Fault fault = sim_runner::Fault::none;
  double fault_at_s = 8.0;
  double fault_for_s = 3.0;
  std::uint64_t seed = 7;
  std::filesystem::path data_dir;  // the host's settings.json and diag.jsonl
};

// Seconds since the program started (the first call), and one printed line
// "[   t s] text" on standard output.
double seconds_since_start();
void print_line(const std::string& text);

// Reads CALMHAND_SIM_TREMOR, CALMHAND_SIM_RATE, CALMHAND_SIM_FAULT and
// CALMHAND_SIM_SEED over the defaults; an unreadable value keeps the default.
SimHostOptions sim_host_options_from_env(std::filesystem::path data_dir);

// Starts the host thread (named as the library's host thread) and lets it
// go.
Result<void> start_sim_host_thread(host::HostControl& control, SimHostOptions options);

}  // namespace calmhand::desktop::linux_program
