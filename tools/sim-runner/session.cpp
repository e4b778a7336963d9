#include "session.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <thread>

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

std::filesystem::path make_temp_dir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "calmhand-sim-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return std::filesystem::temp_directory_path() / "calmhand-sim";
  return pattern;
}

// What the runner watches between two hand samples.
struct Watched {
  std::optional<HostMode> mode;
  std::optional<std::uint8_t> tray_state;
  std::optional<host::TrayColour> colour;
  std::optional<bool> hook;
  std::size_t installs = 0;
};

}  // namespace

std::string_view fault_name(Fault fault) {
  switch (fault) {
    case Fault::none: return "none";
    case Fault::mismatch: return "mismatch";
    case Fault::send_fail: return "send-fail";
    case Fault::silent_hook: return "silent-hook";
  }
  return "none";
}

std::string scenarios_text(const std::vector<synthetic_hand::ScenarioKind>& kinds) {
  std::string text;
  for (auto k : kinds) {
    if (!text.empty()) text += "+";
    text += synthetic_hand::scenario_name(k);
  }
  return text;
}

std::optional<Fault> fault_from_name(std::string_view name) {
  for (Fault f : {Fault::none, Fault::mismatch, Fault::send_fail, Fault::silent_hook}) {
    if (fault_name(f) == name) return f;
  }
  return std::nullopt;
}

RunResult run_session(const RunOptions& o) {
  RunResult result;
  const auto wall_start = std::chrono::steady_clock::now();
  const bool own_dir = o.data_dir.empty();
  result.data_dir = own_dir ? make_temp_dir() : o.data_dir;

  // The parts of the hand's movement one after the other. Moves are relative,
  // so each part carries on from wherever the cursor is; the first sample of
  // a part only sets its starting point.
  synthetic_hand::HandConfig hand;
  hand.timing.rate_hz = o.rate_hz;
  std::vector<synthetic_hand::HandSample> samples;
  std::vector<std::size_t> part_starts;
  const double part_s = o.duration_s / static_cast<double>(std::max<std::size_t>(1, o.scenarios.size()));
  std::int64_t offset_us = 0;
  for (std::size_t k = 0; k < o.scenarios.size(); ++k) {
    const synthetic_hand::Scenario scenario =
        synthetic_hand::make_scenario(o.scenarios[k], o.seed + k, part_s, o.tremor_px);
    std::vector<synthetic_hand::HandSample> part = synthetic_hand::generate_hand(scenario, hand);
    if (part.empty()) continue;
    const std::int64_t first = part.front().time_us;
    part_starts.push_back(samples.size());
    for (auto& sample : part) {
      sample.time_us = sample.time_us - first + offset_us;
      samples.push_back(sample);
    }
    offset_us = samples.back().time_us + 8'000;
  }
  result.hand_samples = samples.size();

  host::sim::SimOptions sim_options;
  sim_options.record_events = false;
  if (!samples.empty()) sim_options.cursor = host::Point{samples.front().x, samples.front().y};
  host::sim::SimDesktop sim(sim_options);
  WallClockHookTiming api(sim);
  host::HostControl control;
  host::HostClock clock(sim);
  host::Injector injector(sim, clock);
  // The host's file writes, run as the simulation settles, on its clock.
  host::HostWriter writer(calmhand::real_files(), [&sim] { return sim.now_us() / 1000; });
  auto observer_owned = std::make_unique<RunnerObserver>();
  RunnerObserver& observer = *observer_owned;
  control.offer_observer(std::move(observer_owned));

  host::HostConfig config;
  config.preset = o.preset;
  (void)host::save_host_config(result.data_dir / "settings.json", config);

  const std::uint64_t t0_us = sim.now_us();
  auto now_s = [&] { return static_cast<double>(sim.now_us() - t0_us) / 1e6; };
  auto note = [&](std::string text) { result.timeline.push_back({now_s(), std::move(text)}); };

  host::HostEnvironment env;
  env.api = &api;
  env.control = &control;
  env.data_dir = result.data_dir;
  env.injector = &injector;
  env.clock = &clock;
  env.writer = &writer;

  std::unique_ptr<host::HostLoop> loop;
  try {
    loop = host::HostLoop::start(env);
  } catch (const host::sim::ProcessExited& exited) {
    result.exit_code = exited.code();
    note("the host could not start and ended the process with exit code " + std::to_string(exited.code()));
    return result;
  }
  host::HostLoop* l = loop.get();
  sim.add_pump_step(sim.thread_id_of_caller(), [&sim, l] {
    if (l->running()) {
      if (!l->pump_one()) l->teardown();
    } else {
      host::Message m;
      sim.peek_message(m, true);
    }
  });
  sim.add_settle_step([&injector] { return injector.take_and_send(); });
  sim.add_settle_step([&writer] { return writer.run_pending(); });
  sim.settle();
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
    if (auto s = host::loop_state_cell().try_borrow()) {
      const HostMode m = (*s)->mode;
      s->release();
      if (seen.mode != m) {
        seen.mode = m;
        note(mode_text(m));
      }
    }
    const std::size_t installs = sim.hook_install_count();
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

  bool fault_on = false;
  bool fault_done = false;
  double next_progress_s = 5.0;
  auto apply_fault = [&](bool on) {
    switch (o.fault) {
      case Fault::none: return;
      case Fault::mismatch:
        sim.set_send_input_behaviour(on ? host::sim::SendInputBehaviour{host::sim::SendInputFault::displace, 0, 0,
                                                                         host::Point{5, 0}}
                                        : host::sim::SendInputBehaviour{});
        note(on ? "fault: injected moves now land 5 px off" : "fault over: injected moves land where aimed");
        return;
      case Fault::send_fail:
        sim.set_send_input_behaviour(on ? host::sim::SendInputBehaviour{host::sim::SendInputFault::fail,
                                                                         host::kErrorAccessDenied, 0, {}}
                                        : host::sim::SendInputBehaviour{});
        note(on ? "fault: SendInput now fails (error 5)" : "fault over: SendInput works again");
        return;
      case Fault::silent_hook:
        if (on) {
          sim.remove_hooks_silently();
          note("fault: Windows dropped the mouse hook without telling the host");
        }
        return;
    }
  };

  const auto wall_hand_start = std::chrono::steady_clock::now();
  std::int64_t prev_t = samples.empty() ? 0 : samples.front().time_us;
  host::Point prev_pos = samples.empty() ? host::Point{} : host::Point{samples.front().x, samples.front().y};
  std::uint16_t prev_buttons = 0;
  std::size_t next_part = 1;
  for (std::size_t i = 1; i < samples.size() && l->running(); ++i) {
    const auto& s = samples[i];
    if (next_part < part_starts.size() && i == part_starts[next_part]) {
      ++next_part;
      prev_pos = host::Point{s.x, s.y};
      note("the hand now does: " + std::string(synthetic_hand::scenario_name(o.scenarios[next_part - 1])));
    }
    const std::int64_t dt = std::max<std::int64_t>(0, s.time_us - prev_t);
    if (o.real_time) {
      std::this_thread::sleep_until(wall_hand_start + std::chrono::microseconds(s.time_us - samples.front().time_us));
    }
    sim.advance_us(static_cast<std::uint64_t>(dt));
    prev_t = s.time_us;
    const std::int32_t dx = s.x - prev_pos.x;
    const std::int32_t dy = s.y - prev_pos.y;
    prev_pos = host::Point{s.x, s.y};
    if (dx != 0 || dy != 0) sim.move_mouse(dx, dy);
    if (s.buttons != prev_buttons) {
      const std::uint16_t changed = static_cast<std::uint16_t>(s.buttons ^ prev_buttons);
      const std::pair<std::uint16_t, host::sim::MouseButton> bits[] = {
          {1, host::sim::MouseButton::left}, {2, host::sim::MouseButton::right}, {4, host::sim::MouseButton::middle}};
      for (const auto& [bit, button] : bits) {
        if ((changed & bit) == 0) continue;
        if ((s.buttons & bit) != 0) sim.press_button(button);
        else sim.release_button(button);
      }
      prev_buttons = s.buttons;
    }
    sim.settle();
    watch();

    const double t = now_s();
    if (o.fault != Fault::none && !fault_on && !fault_done && t >= o.fault_at_s) {
      fault_on = true;
      apply_fault(true);
    }
    if (fault_on && t >= o.fault_at_s + o.fault_for_s) {
      fault_on = false;
      fault_done = true;
      apply_fault(false);
    }
    if (t >= next_progress_s) {
      next_progress_s += 5.0;
      if (observer.latest) {
        const host::HostSnapshot v = observer.latest->view();
        char line[200];
        if (v.tremor_drop_db && v.intent_gain) {
          char tremor[64];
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
  }
  // A fault whose repair falls after the end of the movement: say when it
  // comes, so the run does not look stuck.
  if (l->running() && !l->hook_installed()) {
    if (const auto due = l->backoff_deadline_ms()) {
      const std::uint64_t tick = sim.tick_count64();
      const double in_s = *due > tick ? static_cast<double>(*due - tick) / 1000.0 : 0.0;
      char line[200];
      std::snprintf(line, sizeof line,
                    "no mouse hook: the host installs it again in %.1f s (back-off), after the movement ends;"
                    " a longer --duration shows it",
                    in_s);
      note(line);
    }
  }
  if (o.fault == Fault::silent_hook && (fault_on || fault_done) && !rehooked && l->running()) {
    note("the host has not noticed the dropped hook yet: it probes after 30 s without mouse events and re-hooks"
         " 1 s later; a longer --duration shows it");
  }
  observer.counting = false;
  if (observer.latest) result.final_snapshot = observer.latest;
  result.last_with_figures = observer.last_with_figures;
  result.figures = observer.figures;
  if (l->tray() != nullptr) result.tooltip = l->tray()->tooltip();

  // The hand rests, then the desktop asks the host to quit.
  sim.advance_ms(1'500);
  watch();
  control.request(control.stop_requested, 1);
  for (int i = 0; i < 8 && l->running(); ++i) sim.advance_ms(250);
  loop->teardown();
  note("host stopped");

  result.wall_processing_us = api.real_move_wall_us();
  result.slowest_wall_ns = api.slowest_real_move_ns();
  {
    std::ifstream in(result.data_dir / "diag.jsonl");
    std::string line;
    while (std::getline(in, line)) result.diag_tail.push_back(line);
  }
  result.wall_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
  loop.reset();
  if (own_dir) {
    std::error_code ec;
    std::filesystem::remove_all(result.data_dir, ec);
  }
  return result;
}

}  // namespace calmhand::sim_runner
