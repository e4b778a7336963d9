/*
 * Moves the host on the simulated desktop with a generated hand. hand_path() joins scenario parts
 * into one run of samples, start_host() ties the host's loop to the simulation, and play_hand()
 * feeds the samples in, settling the desktop after each one before the next is applied.
 * FaultWindow keeps no clock of its own: it switches its fault only when update() is called with
 * the current time.
 */
#include "calmhand/sim-runner/hand_drive.hpp"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "calmhand/platform-windows/host_writer.hpp"

namespace calmhand::sim_runner {

namespace {

constexpr std::pair<Fault, std::string_view> kFaultNames[] = {
    {Fault::none, "none"}, {Fault::mismatch, "mismatch"}, {Fault::send_fail, "send-fail"},
    {Fault::silent_hook, "silent-hook"}};

}  // namespace

std::string_view fault_name(Fault fault) {
  for (const auto& [f, name] : kFaultNames) {
    if (f == fault) return name;
  }
  return "none";
}

std::optional<Fault> fault_from_name(std::string_view name) {
  for (const auto& [f, n] : kFaultNames) {
    if (n == name) return f;
  }
  return std::nullopt;
}

HandPath hand_path(const std::vector<synthetic_hand::ScenarioKind>& kinds, std::uint64_t seed, double part_s,
                   double tremor_px, double rate_hz) {
  synthetic_hand::HandConfig hand;
  hand.timing.rate_hz = rate_hz;
  HandPath path;
  std::int64_t offset_us = 0;
  for (std::size_t k = 0; k < kinds.size(); ++k) {
    const synthetic_hand::Scenario scenario = synthetic_hand::make_scenario(kinds[k], seed + k, part_s, tremor_px);
    std::vector<synthetic_hand::HandSample> part = synthetic_hand::generate_hand(scenario, hand);
    // front() below needs at least one sample; skipping also leaves offset_us as it was, so an
    // empty part adds no gap.
    if (part.empty()) continue;
    const std::int64_t first = part.front().time_us;
    path.part_starts.push_back(path.samples.size());
    for (auto& sample : part) {
      // Shifts the part to its place in the whole: if the part before ended at 100,000 us,
      // offset_us is 108,000, and a sample 8,000 us into this part gets 116,000.
      sample.time_us = sample.time_us - first + offset_us;
      path.samples.push_back(sample);
    }
    offset_us = path.samples.back().time_us + 8'000;
  }
  return path;
}

StartedHost start_host(SimulatedHost& simulated, host::WinApi& api, host::HostControl& control,
                       std::filesystem::path data_dir, host::HostWriter* writer) {
  host::HostEnvironment env;
  env.api = &api;
  env.control = &control;
  env.data_dir = std::move(data_dir);
  env.injector = &simulated.injector;
  env.clock = &simulated.clock;
  env.writer = writer;
  StartedHost started;
  try {
    started.loop = host::HostLoop::start(env);
  } catch (const host::sim::ProcessExited& exited) {
    started.exit_code = exited.code();
    return started;
  }
  host::sim::SimDesktop& sim = simulated.sim;
  host::HostLoop* l = started.loop.get();
  // The step keeps a plain pointer to the loop and the settle steps refer to the injector and
  // writer, so all of these must outlive any further running of the desktop. Moving the returned
  // StartedHost is fine, as the loop itself stays where it is.
  sim.add_pump_step(sim.thread_id_of_caller(), [&sim, l] {
    if (l->running()) {
      if (!l->pump_one()) l->teardown();
    } else {
      host::Message m;
      sim.peek_message(m, true);
    }
  });
  sim.add_settle_step([&injector = simulated.injector] { return injector.take_and_send(); });
  if (writer != nullptr) sim.add_settle_step([writer] { return writer->run_pending(); });
  sim.settle();
  return started;
}

std::optional<host::HostMode> borrowed_mode() {
  auto s = host::loop_state_cell().try_borrow();
  if (!s) return std::nullopt;
  // Copied out first, because the borrowed state must not be read after release().
  const host::HostMode m = (*s)->mode;
  s->release();
  return m;
}

void play_hand(host::sim::SimDesktop& sim, const HandPlay& play) {
  const auto& samples = play.samples;
  if (samples.empty()) return;
  const auto wall_start = std::chrono::steady_clock::now();
  std::int64_t prev_t = samples.front().time_us;
  host::Point prev_pos{samples.front().x, samples.front().y};
  std::uint16_t prev_buttons = 0;
  // Part 0 begins at sample 0, which is the starting point and is not played, so the first part to
  // announce is 1.
  std::size_t next_part = 1;
  for (std::size_t i = 1; i < samples.size() && play.keep_going(); ++i) {
    const auto& s = samples[i];
    if (next_part < play.part_starts.size() && i == play.part_starts[next_part]) {
      if (play.on_part) play.on_part(next_part);
      ++next_part;
      // Makes this sample's step zero, so the cursor does not jump between parts; its time and
      // button changes still go through below.
      prev_pos = host::Point{s.x, s.y};
    }
    if (play.real_time) {
      // The wait is measured from the start of the run, not from the last sample, so small delays
      // do not add up.
      std::this_thread::sleep_until(wall_start + std::chrono::microseconds(s.time_us - samples.front().time_us));
    }
    // A time that goes backwards counts as 0; cast to unsigned, a negative step would become a
    // huge advance.
    sim.advance_us(static_cast<std::uint64_t>(std::max<std::int64_t>(0, s.time_us - prev_t)));
    prev_t = s.time_us;
    const std::int32_t dx = s.x - prev_pos.x;
    const std::int32_t dy = s.y - prev_pos.y;
    prev_pos = host::Point{s.x, s.y};
    // Moving before the buttons change makes a press or release happen at this sample's position.
    if (dx != 0 || dy != 0) sim.move_mouse(dx, dy);
    if (s.buttons != prev_buttons) {
      // Only bits that differ are handled: going from 1 to 4 gives 5, so left is released and
      // middle is pressed.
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
    if (play.after_each) play.after_each();
  }
}

std::vector<std::string> FaultWindow::update(double t_s) {
  std::vector<std::string> said;
  const auto say = [&](std::string text) {
    if (!text.empty()) said.push_back(std::move(text));
  };
  // Both checks run in one call, so a first call after the whole window, such as at 12 s for a
  // window of 8 to 11 s, switches the fault on and off again and reports both. done_ then keeps it
  // from starting again.
  if (fault_ != Fault::none && !on_ && !done_ && t_s >= at_s_) {
    on_ = true;
    say(apply(true));
  }
  if (on_ && t_s >= at_s_ + for_s_) {
    on_ = false;
    done_ = true;
    say(apply(false));
  }
  return said;
}

std::string FaultWindow::apply(bool on) {
  switch (fault_) {
    case Fault::none: return {};
    case Fault::mismatch:
      sim_.set_send_input_behaviour(on ? host::sim::SendInputBehaviour{host::sim::SendInputFault::displace, 0, 0,
                                                                        host::Point{5, 0}}
                                       : host::sim::SendInputBehaviour{});
      return on ? "fault: injected moves now land 5 px off" : "fault over: injected moves land where aimed";
    case Fault::send_fail:
      sim_.set_send_input_behaviour(on ? host::sim::SendInputBehaviour{host::sim::SendInputFault::fail,
                                                                        host::kErrorAccessDenied, 0, {}}
                                       : host::sim::SendInputBehaviour{});
      return on ? "fault: SendInput now fails (error 5)" : "fault over: SendInput works again";
    case Fault::silent_hook:
      // Dropping the hook is a single act with nothing to switch back, so the end of the window is
      // not reported.
      if (!on) return {};
      sim_.remove_hooks_silently();
      return "fault: Windows dropped the mouse hook without telling the host";
  }
  return {};
}

}  // namespace calmhand::sim_runner
