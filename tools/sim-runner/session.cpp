/*
 * Carries one host through its whole life on the simulated desktop and collects what it did.
 * run_session writes the settings, starts the host, plays the hand's samples, lets the hand rest,
 * asks the host to stop, tears it down and then reads its diagnostic file. After each sample,
 * watch compares the host's visible state with the last state noted and adds timeline entries for
 * changes, while RunnerObserver gathers the status snapshots. Timeline times come from the
 * simulated clock; wall_seconds and the hook timings come from the real one.
 */
#include "session.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>

#include "calmhand/engine-host-core/engine.hpp"
#include "calmhand/platform-windows/control.hpp"
#include "calmhand/platform-windows/hook_loop_state.hpp"
#include "calmhand/platform-windows/host_thread.hpp"
#include "calmhand/platform-windows/host_writer.hpp"
#include "calmhand/platform-windows/injector.hpp"
#include "calmhand/platform-windows/settings.hpp"
#include "calmhand/platform-windows/sim/sim_desktop.hpp"
#include "calmhand/synthetic-hand/hand.hpp"
#include "wall_clock_hook.hpp"

namespace calmhand::sim_runner {

namespace {

using host::HostMode;
using host::OwnedHostSnapshot;

// Receives the host's status reports. latest follows every one of them, while the sums and
// last_with_figures take only those that carry both optional figures and arrive while counting is
// on.
class RunnerObserver final : public host::HostObserver {
 public:
  void on_status(const host::HostSnapshot& s) override {
    latest = OwnedHostSnapshot(s);
    if (counting && s.tremor_drop_db && s.intent_gain) {
      ++figures.snapshots;
      figures.proving += s.proves_steadiness ? 1 : 0;
      figures.steadiness_pct_sum += s.steadiness_pct;
      figures.tremor_drop_db_sum += *s.tremor_drop_db;
      figures.intent_gain_sum += *s.intent_gain;
      last_with_figures = OwnedHostSnapshot(s);
    }
  }
  void on_trace_sample(const host::TraceSample&) override {}
  host::QueueStats queue_stats() override { return {}; }
  void on_host_event(host::HostEvent event) override { events.push_back(event); }

  std::optional<OwnedHostSnapshot> latest;
  std::optional<OwnedHostSnapshot> last_with_figures;
  FigureSummary figures;
  bool counting = true;
  std::vector<host::HostEvent> events;
};

std::string mode_text(HostMode m) {
  switch (m) {
    case HostMode::confirming: return "confirming (self-test running, your mouse passes unchanged)";
    case HostMode::armed: return "armed: steadying real moves";
    default: return "disarmed: " + std::string(host::disarm_reason(m).value_or("?"));
  }
}

std::string colour_text(host::TrayColour c) {
  if (c == host::kTrayTeal) return "teal";
  if (c == host::kTrayAmber) return "amber";
  if (c == host::kTraySlate) return "grey";
  if (c == host::kTrayRed) return "red";
  return "?";
}

// mkdtemp replaces the six X characters in the string's own buffer and creates the folder, so
// pattern holds the real name afterwards. If it fails, a fixed name is returned that this function
// does not create.
std::filesystem::path make_temp_dir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "calmhand-sim-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return std::filesystem::temp_directory_path() / "calmhand-sim";
  return pattern;
}

// What the runner watches between two hand samples.
struct Watched {
  // Empty optionals differ from any real value, so the first look at the mode and the tray counts
  // as a change and is noted.
  std::optional<HostMode> mode;
  std::optional<std::uint8_t> tray_state;
  std::optional<host::TrayColour> colour;
  std::optional<bool> hook;
  std::size_t installs = 0;
};

}  // namespace

std::string scenarios_text(const std::vector<synthetic_hand::ScenarioKind>& kinds) {
  std::string text;
  for (auto k : kinds) {
    if (!text.empty()) text += "+";
    text += synthetic_hand::scenario_name(k);
  }
  return text;
}

RunResult run_session(const RunOptions& o) {
  RunResult result;
  const auto wall_start = std::chrono::steady_clock::now();
  const bool own_dir = o.data_dir.empty();
  result.data_dir = own_dir ? make_temp_dir() : o.data_dir;

  // The parts of the hand's movement one after the other.
  const double part_s = o.duration_s / static_cast<double>(std::max<std::size_t>(1, o.scenarios.size()));
  // part_s is the duration split evenly, 20 s over three scenarios giving about 6.67 s each; the
  // divisor is at least 1, so an empty list does not divide by zero.
  const HandPath path = hand_path(o.scenarios, o.seed, part_s, o.tremor_px, o.rate_hz);
  const std::vector<synthetic_hand::HandSample>& samples = path.samples;
  result.hand_samples = samples.size();

  host::sim::SimOptions sim_options;
  sim_options.record_events = false;
  // The cursor starts where the hand does, so the first sample is not a jump across the screen.
  if (!samples.empty()) sim_options.cursor = host::Point{samples.front().x, samples.front().y};
  SimulatedHost simulated(sim_options);
  host::sim::SimDesktop& sim = simulated.sim;
  WallClockHookTiming api(sim);
  host::HostControl control;
  // The host's file writes, run as the simulation settles, on its clock.
  host::HostWriter writer(calmhand::real_files(), [&sim] { return sim.now_us() / 1000; });
  auto observer_owned = std::make_unique<RunnerObserver>();
  // The reference is taken before ownership moves to control. From then on it is only borrowed,
  // and its last use comes before the stop is requested.
  RunnerObserver& observer = *observer_owned;
  control.offer_observer(std::move(observer_owned));

  // start_host is given the folder and not the preset, so the preset has to be in settings.json
  // before the host starts.
  host::HostConfig config;
  config.preset = o.preset;
  (void)host::save_host_config(result.data_dir / "settings.json", config);

  const std::uint64_t t0_us = sim.now_us();
  auto now_s = [&] { return static_cast<double>(sim.now_us() - t0_us) / 1e6; };
  auto note = [&](std::string text) { result.timeline.push_back({now_s(), std::move(text)}); };

  StartedHost started = start_host(simulated, api, control, result.data_dir, &writer);
  if (started.exit_code) {
    result.exit_code = started.exit_code;
    note("the host could not start and ended the process with exit code " + std::to_string(*started.exit_code));
    return result;
  }
  std::unique_ptr<host::HostLoop> loop = std::move(started.loop);
  host::HostLoop* l = loop.get();
  {
    std::string text = "host started";
    text += l->hook_installed() ? ", mouse hook installed" : ", no mouse hook yet";
    text += ", quit hotkey ";
    text += l->quit_hotkey() ? std::string(*l->quit_hotkey()) : std::string("none");
    text += ", pause hotkey ";
    text += l->pause_hotkey() ? std::string(*l->pause_hotkey()) : std::string("none");
    note(text);
  }
  if (!o.scenarios.empty()) note("the hand does: " + std::string(synthetic_hand::scenario_name(o.scenarios.front())));

  Watched seen;
  bool rehooked = false;
  auto watch = [&] {
    if (!l->running()) return;
    if (const auto m = borrowed_mode(); m && seen.mode != m) {
      seen.mode = m;
      note(mode_text(*m));
    }
    const std::size_t installs = sim.hook_install_count();
    // The install count catches a hook that was replaced between two looks: installed before and
    // after, but the count went from 1 to 2. That case sets rehooked. The first pass only stores
    // the state, because the start entry already told it.
    if (seen.hook != l->hook_installed() || installs != seen.installs) {
      if (seen.hook.has_value()) {
        if (!l->hook_installed()) note("mouse hook removed");
        else if (seen.hook == true) {
          note("mouse hook installed again (it had gone silent)");
          rehooked = true;
        }
        else note("mouse hook installed");
      }
      seen.hook = l->hook_installed();
      seen.installs = installs;
    }
    const std::uint8_t state = l->tray_state_shown();
    const host::TrayColour colour = l->tray_colour_shown();
    if (seen.tray_state != state || seen.colour != colour) {
      seen.tray_state = state;
      seen.colour = colour;
      const std::string tooltip = l->tray() != nullptr ? l->tray()->tooltip() : std::string();
      note("tray " + colour_text(colour) + " \"" + tooltip + "\"");
    }
  };
  watch();

  FaultWindow faults(sim, o.fault, o.fault_at_s, o.fault_for_s);
  double next_progress_s = 5.0;
  HandPlay play;
  play.samples = samples;
  play.part_starts = path.part_starts;
  play.real_time = o.real_time;
  play.keep_going = [l] { return l->running(); };
  play.on_part = [&](std::size_t part) {
    note("the hand now does: " + std::string(synthetic_hand::scenario_name(o.scenarios[part])));
  };
  // watch runs first, so changes caused by the last sample are in the timeline before the fault
  // window is moved on.
  play.after_each = [&] {
    watch();
    const double t = now_s();
    for (std::string& said : faults.update(t)) note(std::move(said));
    if (t >= next_progress_s) {
      next_progress_s += 5.0;
      if (observer.latest) {
        const host::HostSnapshot v = observer.latest->view();
        char line[200];
        if (v.tremor_drop_db && v.intent_gain) {
          char tremor[64];
          // Below 0.05 dB the value would print as 0.0, so it is put in words. Otherwise the sign
          // picks the verb and fabs drops it: -1.2 becomes "raised by 1.2 dB".
          if (std::fabs(*v.tremor_drop_db) < 0.05) {
            std::snprintf(tremor, sizeof tremor, "tremor not reduced");
          } else {
            std::snprintf(tremor, sizeof tremor, "tremor %s by %.1f dB", *v.tremor_drop_db > 0 ? "reduced" : "raised",
                          std::fabs(*v.tremor_drop_db));
          }
          std::snprintf(line, sizeof line, "steadiness %.0f %%, %s, intent gain %.2f, %s", v.steadiness_pct, tremor,
                        *v.intent_gain, v.proves_steadiness ? "proves steadiness" : "does not prove steadiness yet");
        } else {
          // Armed without figures: too few steadied moves reached the host
          // lately (also what a hook that went silent looks like from inside).
          std::snprintf(line, sizeof line, "no steadiness figures (%s)",
                        v.armed ? "armed, but too few recent steadied moves" : "not armed");
        }
        note(line);
      }
    }
  };
  play_hand(sim, play);
  // A fault whose repair falls after the end of the movement: say when it
  // comes, so the run does not look stuck.
  if (l->running() && !l->hook_installed()) {
    if (const auto due = l->backoff_deadline_ms()) {
      const std::uint64_t tick = sim.tick_count64();
      // Both values are unsigned milliseconds, so a deadline already passed must not be
      // subtracted. A deadline of 12500 at tick 10000 gives 2.5 s; one of 9000 gives 0.0.
      const double in_s = *due > tick ? static_cast<double>(*due - tick) / 1000.0 : 0.0;
      char line[200];
      std::snprintf(line, sizeof line,
                    "no mouse hook: the host installs it again in %.1f s (back-off), after the movement ends;"
                    " a longer --duration shows it",
                    in_s);
      note(line);
    }
  }
  // Said only if the fault did begin and watch has seen no replacement of the hook.
  if (o.fault == Fault::silent_hook && faults.started() && !rehooked && l->running()) {
    note("the host has not noticed the dropped hook yet: it probes after 30 s without mouse events and re-hooks"
         " 1 s later; a longer --duration shows it");
  }
  // The results are copied before the rest period and the shutdown, so status reports from those
  // phases change neither the final snapshot nor the means.
  observer.counting = false;
  if (observer.latest) result.final_snapshot = observer.latest;
  result.last_with_figures = observer.last_with_figures;
  result.figures = observer.figures;
  if (l->tray() != nullptr) result.tooltip = l->tray()->tooltip();

  // The hand rests, then the desktop asks the host to quit.
  sim.advance_ms(1'500);
  watch();
  control.request(control.stop_requested, 1);
  // Gives the host up to 2 s of simulated time, in steps of 250 ms, to act on the request.
  // teardown follows whether or not it stopped by itself.
  for (int i = 0; i < 8 && l->running(); ++i) sim.advance_ms(250);
  loop->teardown();
  note("host stopped");

  result.wall_processing_us = api.real_move_wall_us();
  result.slowest_wall_ns = api.slowest_real_move_ns();
  {
    // Read after teardown and before the folder is removed. A file that cannot be opened leaves
    // diag_tail empty; otherwise all lines are kept and print_run picks the last ones.
    std::ifstream in(result.data_dir / "diag.jsonl");
    std::string line;
    while (std::getline(in, line)) result.diag_tail.push_back(line);
  }
  result.wall_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
  // The host goes before its folder does. Only the temporary folder is deleted, not one the caller
  // chose, and the error_code overload keeps a failed removal from throwing.
  loop.reset();
  if (own_dir) {
    std::error_code ec;
    std::filesystem::remove_all(result.data_dir, ec);
  }
  return result;
}

}  // namespace calmhand::sim_runner
