#include "sim_host.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "calmhand/platform-windows/control.hpp"
#include "calmhand/platform-windows/data_dir.hpp"
#include "calmhand/platform-windows/host_writer.hpp"
#include "calmhand/platform-windows/tray_icon.hpp"
#include "calmhand/sim-runner/hand_drive.hpp"

namespace calmhand::desktop::linux_program {

namespace {

using Clock = std::chrono::steady_clock;
namespace hand = synthetic_hand;

std::optional<double> env_number(const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return std::nullopt;
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  if (end == nullptr || *end != '\0' || !std::isfinite(v)) return std::nullopt;
  return v;
}

std::string mode_text(host::HostMode m) {
  switch (m) {
    case host::HostMode::confirming: return "host confirming (self-test running, the mouse passes unchanged)";
    case host::HostMode::armed: return "host armed: steadying real moves";
    default: return "host disarmed: " + std::string(host::disarm_reason(m).value_or("?"));
  }
}

void say(double, const std::string& text) { print_line(text); }

void run(host::HostControl& control, const SimHostOptions& o, host::HostWriter& held) {
  host::sim::SimOptions sim_options;
  sim_options.record_events = false;
  sim_options.start_unix_ms = static_cast<std::int64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  sim_runner::SimulatedHost simulated(sim_options);
  host::sim::SimDesktop& sim = simulated.sim;
  host::name_host_thread(sim);
  auto now_s = [] { return seconds_since_start(); };

  sim_runner::StartedHost started = sim_runner::start_host(simulated, sim, control, o.data_dir);
  if (started.exit_code) {
    say(now_s(), "the host could not start and ends the process with exit code " + std::to_string(*started.exit_code));
    std::quick_exit(static_cast<int>(*started.exit_code));
  }
  std::unique_ptr<host::HostLoop> loop = std::move(started.loop);
  // The loop's start-up holds the writer itself now: the starter's hold
  // is let go.
  held.release_for_host();
  host::HostLoop* l = loop.get();
  say(now_s(), std::string("host started on the simulated desktop") +
                   (l->hook_installed() ? ", mouse hook installed" : ", no mouse hook yet") + ", quit hotkey " +
                   std::string(l->quit_hotkey().value_or("none")));

  std::optional<host::HostMode> seen_mode;
  std::optional<bool> seen_hook;
  std::optional<std::string> seen_tooltip;
  auto watch = [&] {
    if (!l->running()) return;
    if (const auto m = sim_runner::borrowed_mode(); m && seen_mode != m) {
      seen_mode = m;
      say(now_s(), mode_text(*m));
    }
    // The tray's tooltip is the host's own one-line status (its verdict).
    if (l->tray() != nullptr && seen_tooltip != l->tray()->tooltip()) {
      seen_tooltip = l->tray()->tooltip();
      say(now_s(), "tray: \"" + *seen_tooltip + "\"");
    }
    if (seen_hook != l->hook_installed()) {
      if (seen_hook.has_value()) say(now_s(), l->hook_installed() ? "mouse hook installed" : "mouse hook removed");
      seen_hook = l->hook_installed();
    }
  };

  sim_runner::FaultWindow faults(sim, o.fault, o.fault_at_s, o.fault_for_s);
  sim_runner::HandPlay play;
  play.real_time = true;
  play.keep_going = [l] { return l->running(); };
  play.after_each = [&] {
    watch();
    for (const std::string& said : faults.update(now_s())) say(now_s(), said);
  };
  std::uint64_t seed = o.seed;
  bool first_lap = true;
  // The hand goes on lap after lap until the host is asked to stop: reaches,
  // hovering, clicks, 10 s each, one path from the first part to the last.
  while (l->running()) {
    const sim_runner::HandPath lap = sim_runner::hand_path(
        {hand::ScenarioKind::reaches, hand::ScenarioKind::hover, hand::ScenarioKind::clicks}, seed, 10.0, o.tremor_px,
        o.rate_hz);
    seed += 10;
    if (lap.samples.empty()) break;
    if (first_lap) say(now_s(), "the synthetic hand moves: reaches, hovering, clicks (10 s each), again and again");
    first_lap = false;
    play.samples = lap.samples;
    sim_runner::play_hand(sim, play);
  }
  loop->teardown();
  say(now_s(), "host stopped: its hook, hotkeys, timers and tray icon are gone");
  // The loop's objects stay: the observer and wake slots of the process
  // may still point into this thread's world until the process ends.
  (void)loop.release();
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace

double seconds_since_start() {
  static const Clock::time_point start = Clock::now();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void print_line(const std::string& text) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::printf("[%7.2f s] %s\n", seconds_since_start(), text.c_str());
  std::fflush(stdout);
}

SimHostOptions sim_host_options_from_env(std::filesystem::path data_dir) {
  SimHostOptions o;
  o.data_dir = std::move(data_dir);
  if (auto v = env_number("CALMHAND_SIM_TREMOR"); v && *v >= 0) o.tremor_px = *v;
  if (auto v = env_number("CALMHAND_SIM_RATE"); v && *v > 0) o.rate_hz = *v;
  if (auto v = env_number("CALMHAND_SIM_SEED"); v && *v >= 0) o.seed = static_cast<std::uint64_t>(*v);
  if (const char* f = std::getenv("CALMHAND_SIM_FAULT")) {
    if (const auto fault = sim_runner::fault_from_name(f)) o.fault = *fault;
  }
  return o;
}

Result<void> start_sim_host_thread(host::HostControl& control, SimHostOptions options) {
  // Held for the host before its thread exists, so an exit that asks at
  // once still waits for this host; the thread hands the hold over to the
  // host's own once its loop has started.
  host::HostWriter& writer = host::process_host_writer();
  writer.hold_for_host();
  try {
    std::thread([&control, &writer, options = std::move(options)] { run(control, options, writer); }).detach();
    return {};
  } catch (const std::system_error& e) {
    writer.release_for_host();
    return fail(ErrorKind::other, e.what());
  }
}

}  // namespace calmhand::desktop::linux_program
