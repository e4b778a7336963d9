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
#include "calmhand/platform-windows/hook_loop_state.hpp"
#include "calmhand/platform-windows/host_thread.hpp"
#include "calmhand/platform-windows/injector.hpp"
#include "calmhand/platform-windows/sim/sim_desktop.hpp"
#include "calmhand/platform-windows/tray_icon.hpp"
#include "calmhand/synthetic-hand/hand.hpp"
#include "calmhand/synthetic-hand/scenario.hpp"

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

// One lap of the hand: reaches, hovering, clicks, 10 s each.
std::vector<hand::HandSample> lap(const SimHostOptions& o, std::uint64_t seed) {
  hand::HandConfig config;
  config.timing.rate_hz = o.rate_hz;
  std::vector<hand::HandSample> samples;
  std::int64_t offset_us = 0;
  std::uint64_t k = 0;
  for (auto kind : {hand::ScenarioKind::reaches, hand::ScenarioKind::hover, hand::ScenarioKind::clicks}) {
    auto part = hand::generate_hand(hand::make_scenario(kind, seed + k++, 10.0, o.tremor_px), config);
    if (part.empty()) continue;
    const std::int64_t first = part.front().time_us;
    for (auto& s : part) {
      s.time_us = s.time_us - first + offset_us;
      samples.push_back(s);
    }
    offset_us = samples.back().time_us + 8'000;
  }
  return samples;
}

void say(double, const std::string& text) { print_line(text); }

void run(host::HostControl& control, const SimHostOptions& o) {
  host::sim::SimOptions sim_options;
  sim_options.record_events = false;
  sim_options.start_unix_ms = static_cast<std::int64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  host::sim::SimDesktop sim(sim_options);
  host::name_host_thread(sim);
  host::HostClock clock(sim);
  host::Injector injector(sim, clock);
  auto now_s = [] { return seconds_since_start(); };

  host::HostEnvironment env;
  env.api = &sim;
  env.control = &control;
  env.data_dir = o.data_dir;
  env.injector = &injector;
  env.clock = &clock;
  std::unique_ptr<host::HostLoop> loop;
  try {
    loop = host::HostLoop::start(env);
  } catch (const host::sim::ProcessExited& exited) {
    say(now_s(), "the host could not start and ends the process with exit code " + std::to_string(exited.code()));
    std::quick_exit(static_cast<int>(exited.code()));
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
  sim.settle();
  say(now_s(), std::string("host started on the simulated desktop") +
                   (l->hook_installed() ? ", mouse hook installed" : ", no mouse hook yet") + ", quit hotkey " +
                   std::string(l->quit_hotkey().value_or("none")));

  std::optional<host::HostMode> seen_mode;
  std::optional<bool> seen_hook;
  std::optional<std::string> seen_tooltip;
  auto watch = [&] {
    if (!l->running()) return;
    if (auto s = host::loop_state_cell().try_borrow()) {
      const host::HostMode m = (*s)->mode;
      s->release();
      if (seen_mode != m) {
        seen_mode = m;
        say(now_s(), mode_text(m));
      }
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

  auto apply_fault = [&](bool on) {
    switch (o.fault) {
      case HandFault::none: return;
      case HandFault::mismatch:
        sim.set_send_input_behaviour(on ? host::sim::SendInputBehaviour{host::sim::SendInputFault::displace, 0, 0,
                                                                         host::Point{5, 0}}
                                        : host::sim::SendInputBehaviour{});
        say(now_s(), on ? "fault: injected moves now land 5 px off" : "fault over");
        return;
      case HandFault::send_fail:
        sim.set_send_input_behaviour(on ? host::sim::SendInputBehaviour{host::sim::SendInputFault::fail,
                                                                         host::kErrorAccessDenied, 0, {}}
                                        : host::sim::SendInputBehaviour{});
        say(now_s(), on ? "fault: SendInput now fails (error 5)" : "fault over");
        return;
      case HandFault::silent_hook:
        if (on) {
          sim.remove_hooks_silently();
          say(now_s(), "fault: Windows dropped the mouse hook without telling the host");
        }
        return;
    }
  };

  bool fault_on = false;
  bool fault_done = false;
  std::uint64_t seed = o.seed;
  bool first_lap = true;
  // The hand goes on lap after lap until the host is asked to stop.
  while (l->running()) {
    const std::vector<hand::HandSample> samples = lap(o, seed);
    seed += 10;
    if (samples.empty()) break;
    if (first_lap) say(now_s(), "the synthetic hand moves: reaches, hovering, clicks (10 s each), again and again");
    first_lap = false;
    const auto lap_start = Clock::now();
    std::int64_t prev_t = samples.front().time_us;
    host::Point prev{samples.front().x, samples.front().y};
    std::uint16_t prev_buttons = 0;
    for (std::size_t i = 1; i < samples.size() && l->running(); ++i) {
      const auto& s = samples[i];
      std::this_thread::sleep_until(lap_start + std::chrono::microseconds(s.time_us - samples.front().time_us));
      sim.advance_us(static_cast<std::uint64_t>(std::max<std::int64_t>(0, s.time_us - prev_t)));
      prev_t = s.time_us;
      const std::int32_t dx = s.x - prev.x;
      const std::int32_t dy = s.y - prev.y;
      prev = host::Point{s.x, s.y};
      if (dx != 0 || dy != 0) sim.move_mouse(dx, dy);
      if (s.buttons != prev_buttons) {
        const std::uint16_t changed = static_cast<std::uint16_t>(s.buttons ^ prev_buttons);
        const std::pair<std::uint16_t, host::sim::MouseButton> bits[] = {{1, host::sim::MouseButton::left},
                                                                         {2, host::sim::MouseButton::right},
                                                                         {4, host::sim::MouseButton::middle}};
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
      if (o.fault != HandFault::none && !fault_on && !fault_done && t >= o.fault_at_s) {
        fault_on = true;
        apply_fault(true);
      }
      if (fault_on && t >= o.fault_at_s + o.fault_for_s) {
        fault_on = false;
        fault_done = true;
        apply_fault(false);
      }
    }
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
    const std::string name(f);
    if (name == "mismatch") o.fault = HandFault::mismatch;
    if (name == "send-fail") o.fault = HandFault::send_fail;
    if (name == "silent-hook") o.fault = HandFault::silent_hook;
  }
  return o;
}

Result<void> start_sim_host_thread(host::HostControl& control, SimHostOptions options) {
  try {
    std::thread([&control, options = std::move(options)] { run(control, options); }).detach();
    return {};
  } catch (const std::system_error& e) {
    return fail(ErrorKind::other, e.what());
  }
}

}  // namespace calmhand::desktop::linux_program
