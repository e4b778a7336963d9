// The Windows host runner: runs the real input host on its thread with an
// observer that prints what it reports, and takes commands on standard
// input through the same request flags and wake call the desktop uses.
//
// Commands (one per line):
//   enable | disable | precision on|off | preset NAME | rearm | quit
//   status                      print the latest snapshot
//   wait COND [TIMEOUT_MS]      COND: armed, disarmed, enabled, disabled,
//                               stopped, preset=NAME, echoes>=N
//   drive COUNT [INTERVAL_MS]   device-like relative moves (no tag)
//   keys quit|pause             press Ctrl+Alt+M or Ctrl+Alt+P
//   cat diag|settings           print a file of the host's data folder
//   sleep MS
// Options: --hold-quit-hotkey  register Ctrl+Alt+M and keep it (plays
//                              another program that took the combination)

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <calmhand/engine-host-core/engine.hpp>
#include <calmhand/platform-windows/control.hpp>
#include <calmhand/platform-windows/host_thread.hpp>
#include <calmhand/platform-windows/host_writer.hpp>
#include <calmhand/platform-windows/snapshot.hpp>
#include <calmhand/platform-windows/win32/win32_api.hpp>

#include "input_driver.hpp"

namespace {

using calmhand::host::HostControl;
using calmhand::host::HostEvent;
using calmhand::host::HostSnapshot;
using calmhand::host::OwnedHostSnapshot;

void print_line(const std::string& line) {
  static std::mutex mutex;
  std::lock_guard<std::mutex> lock(mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string describe(const HostSnapshot& s) {
  std::ostringstream out;
  out << "armed=" << s.armed << " enabled=" << s.enabled << " precision=" << s.precision
      << " preset=" << calmhand::engine::preset_name(s.preset) << " tray=" << static_cast<int>(s.tray_state)
      << " reason=" << (s.disarmed_reason ? std::string(*s.disarmed_reason) : "-")
      << " quit_hotkey=" << (s.quit_hotkey ? std::string(*s.quit_hotkey) : "-")
      << " pause_hotkey=" << (s.pause_hotkey ? std::string(*s.pause_hotkey) : "-") << " real_moves=" << s.real_moves
      << " injects=" << s.injects_issued << " echoes=" << s.echoes_seen << " mismatches=" << s.echo_mismatches
      << " send_failures=" << s.send_input_failures;
  return out.str();
}

// The state key whose changes are worth a line of their own.
std::string state_key(const HostSnapshot& s) {
  std::ostringstream out;
  out << s.armed << s.enabled << s.precision << static_cast<int>(s.preset) << static_cast<int>(s.tray_state)
      << (s.disarmed_reason ? std::string(*s.disarmed_reason) : "-");
  return out.str();
}

// Runs on the host thread: it only copies and queues, and a printer thread
// writes, so a slow console never holds up the host.
class PrintingObserver final : public calmhand::host::HostObserver {
 public:
  PrintingObserver() : printer_([this] { print_loop(); }) { printer_.detach(); }

  void on_status(const HostSnapshot& snapshot) override {
    std::lock_guard<std::mutex> lock(mutex_);
    latest_.emplace(snapshot);
    const std::string key = state_key(snapshot);
    if (key != last_key_) {
      last_key_ = key;
      lines_.push_back("status " + describe(snapshot));
    }
    changed_.notify_all();
  }
  void on_trace_sample(const calmhand::host::TraceSample&) override {}
  calmhand::host::QueueStats queue_stats() override { return {}; }
  void on_host_event(HostEvent event) override {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back("host-event " + std::to_string(static_cast<int>(event)));
    changed_.notify_all();
  }

  void mark_stopped() {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    lines_.push_back("host-stopped");
    changed_.notify_all();
  }

  std::optional<std::string> latest_description() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!latest_) return std::nullopt;
    return describe(latest_->view());
  }

  // Waits until the condition holds for the latest snapshot.
  bool wait_for(const std::string& cond, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return holds(cond); });
  }

  // Waits until the printer has written every queued line (it signals
  // after each batch), at most a bound generous for a loaded machine.
  bool drain() {
    std::unique_lock<std::mutex> lock(mutex_);
    return printed_.wait_for(lock, std::chrono::seconds(30), [&] { return lines_.empty() && !printing_; });
  }

 private:
  bool holds(const std::string& cond) const {
    if (cond == "stopped") return stopped_;
    if (!latest_) return false;
    const HostSnapshot s = latest_->view();
    if (cond == "armed") return s.armed;
    if (cond == "disarmed") return !s.armed;
    if (cond == "enabled") return s.enabled;
    if (cond == "disabled") return !s.enabled;
    if (cond.rfind("preset=", 0) == 0) return calmhand::engine::preset_name(s.preset) == cond.substr(7);
    if (cond.rfind("echoes>=", 0) == 0) return s.echoes_seen >= std::stoull(cond.substr(8));
    return false;
  }

  void print_loop() {
    for (;;) {
      std::deque<std::string> batch;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return !lines_.empty(); });
        batch.swap(lines_);
        printing_ = true;
      }
      for (const std::string& line : batch) print_line(line);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        printing_ = false;
      }
      printed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::condition_variable printed_;
  bool printing_ = false;
  std::optional<OwnedHostSnapshot> latest_;
  std::string last_key_;
  std::deque<std::string> lines_;
  bool stopped_ = false;
  std::thread printer_;
};

void print_file(const std::string& name) {
  const std::string folder = calmhand::tools::local_app_data() + "\\CalmHand\\";
  const std::string path = folder + (name == "diag" ? "diag.jsonl" : "settings.json");
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    print_line("file-missing " + name);
    return;
  }
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    print_line("file " + name + ": " + line);
  }
  print_line("file-end " + name);
}

void run_command(const std::string& line, HostControl& control, PrintingObserver& observer) {
  std::istringstream in(line);
  std::string verb;
  in >> verb;
  if (verb.empty() || verb[0] == '#') return;
  if (verb == "enable" || verb == "disable") {
    const bool on = verb == "enable";
    control.request(control.enabled_request, on ? 1 : 0);
    // Turning steadying on also asks for a fresh arming self-test.
    if (on) control.request(control.rearm_request, 1);
  } else if (verb == "precision") {
    std::string value;
    in >> value;
    control.request(control.precision_request, value == "on" ? 1 : 0);
  } else if (verb == "preset") {
    std::string name;
    in >> name;
    const auto preset = calmhand::engine::preset_from_name(name);
    if (!preset) {
      print_line("error invalid_preset");
      return;
    }
    control.request(control.preset_request, static_cast<std::uint8_t>(*preset));
  } else if (verb == "rearm") {
    control.request(control.rearm_request, 1);
  } else if (verb == "quit") {
    control.request(control.stop_requested, 1);
  } else if (verb == "status") {
    (void)observer.drain();
    const auto d = observer.latest_description();
    print_line(d ? "snapshot " + *d : "snapshot none");
  } else if (verb == "wait") {
    std::string cond;
    long timeout_ms = 20000;
    in >> cond >> timeout_ms;
    const bool ok = observer.wait_for(cond, std::chrono::milliseconds(timeout_ms));
    (void)observer.drain();
    print_line(std::string(ok ? "wait-ok " : "wait-timeout ") + cond);
  } else if (verb == "drive") {
    std::uint32_t count = 100;
    std::uint32_t interval = 8;
    in >> count >> interval;
    const std::uint32_t accepted = calmhand::tools::drive_relative_moves(count, interval);
    print_line("drove " + std::to_string(count) + " accepted " + std::to_string(accepted));
  } else if (verb == "keys") {
    std::string which;
    in >> which;
    const auto key = static_cast<std::uint16_t>(which == "pause" ? calmhand::host::kVkP : calmhand::host::kVkM);
    const bool ok = calmhand::tools::press_chord(
        {static_cast<std::uint16_t>(calmhand::host::kVkControl), static_cast<std::uint16_t>(calmhand::host::kVkMenu), key});
    print_line(ok ? "keys-sent " + which : "keys-failed " + which);
  } else if (verb == "cat") {
    std::string name;
    in >> name;
    // The host hands its files to a writer thread: read them once it has
    // written everything handed to it so far.
    if (!calmhand::host::wait_host_writes(std::chrono::seconds(30))) print_line("writes-pending " + name);
    print_file(name);
  } else if (verb == "sleep") {
    long ms = 0;
    in >> ms;
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  } else {
    print_line("error unknown-command " + verb);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--hold-quit-hotkey") {
    if (!calmhand::tools::hold_quit_hotkey()) {
      print_line("hold-failed");
      return 1;
    }
    print_line("holding");
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }

  HostControl& control = calmhand::host::process_host_control();
  auto owned = std::make_unique<PrintingObserver>();
  PrintingObserver& observer = *owned;
  control.offer_observer(std::move(owned));

  calmhand::host::WinApi& api = calmhand::host::win32_api();
  std::thread host([&] {
    calmhand::host::host_thread_body(api, control);
    observer.mark_stopped();
  });
  host.detach();
  print_line("runner-started");

  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    run_command(line, control, observer);
  }

  // End of input: stop the host the way the desktop's quit does, give it a
  // moment to tear down, then leave without running static destructors
  // under the still-running threads.
  control.request(control.stop_requested, 1);
  observer.wait_for("stopped", std::chrono::milliseconds(5000));
  (void)observer.drain();
  std::fflush(stdout);
  std::_Exit(0);
}
