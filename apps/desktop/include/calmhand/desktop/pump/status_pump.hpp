#pragma once
// The status pump: the one thread that reads the pump channel.
//
// It turns host statuses into the page's live state ("host://snapshot"),
// keeps the run's health counters and the active session's lines up to
// date, queues the health beacons, feeds and ends the cursor trace, answers
// the tray's and hotkeys' requests (show the window, open the feedback page,
// quit) and starts a delivery pass of every outbox every 30 s.
//
// The duties live in StatusPump, which reads its clock from the parts and
// never waits: tests drive on_message and after_pass on a fake clock. The
// thread body wraps it in a loop that waits at most 25 ms for a message.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "calmhand/desktop/local_state/app_diag.hpp"
#include "calmhand/desktop/outbox/outbox.hpp"
#include "calmhand/desktop/pump/pump_channel.hpp"
#include "calmhand/desktop/pump/ui_snapshot.hpp"
#include "calmhand/desktop/sessions/exit_finalisation.hpp"
#include "calmhand/desktop/sessions/session_recorder.hpp"
#include "calmhand/support/clock.hpp"
#include "calmhand/support/guarded.hpp"

namespace calmhand::desktop {

// What the pump needs of the running shell application.
struct PumpShell {
  // Sends an event whose payload is JSON text; false when it failed.
  std::function<bool(std::string_view event, std::string_view payload_json)> emit;
  // Asks the event loop to end with the code; false when it cannot be asked.
  std::function<bool(int code)> request_exit;
  // The shell's clean-up, then the end of the process with the code.
  std::function<void(int code)> cleanup_and_exit;
  // Show, unminimise and focus the window "main", ignoring each failure;
  // nothing when the window does not exist.
  std::function<void()> show_main_window;
};

// The cursor trace's part of the pump, served by the trace store.
struct PumpTraceDuties {
  // Adds one host sample to the running capture, if any.
  std::function<void(const host::TraceSample& sample)> offer_sample;
  // Called on every pass while the trace switch is on: when the running
  // capture has reached its full length at now_ms, clears the switch first,
  // then writes the trace file, queues its delivery and starts a trace
  // flush, reporting failures as diagnostic lines.
  std::function<void(std::uint64_t now_ms)> end_expired_capture;
};

// Everything the pump thread is handed at start-up: its own references to
// the shared state and the duties it calls.
struct StatusPumpParts {
  PumpShell shell;
  std::shared_ptr<PumpQueueStats> stats = std::make_shared<PumpQueueStats>();
  std::string platform_kind = "windows";
  bool dev_shell = false;
  std::shared_ptr<SessionSlot> active_session = std::make_shared<SessionSlot>();
  std::shared_ptr<std::atomic<std::uint8_t>> live_enabled = std::make_shared<std::atomic<std::uint8_t>>(0);
  std::shared_ptr<Guarded<std::uint8_t>> live_preset = std::make_shared<Guarded<std::uint8_t>>();
  std::shared_ptr<Guarded<std::optional<std::string>>> quit_hotkey_text =
      std::make_shared<Guarded<std::optional<std::string>>>();
  std::shared_ptr<Guarded<LiveHealthState>> health_state = std::make_shared<Guarded<LiveHealthState>>();
  std::shared_ptr<Outbox> health_queue;  // absent: no beacons are queued
  std::function<void()> spawn_health_flush;
  std::function<void()> spawn_trace_flush;
  std::function<void()> spawn_feedback_flush;
  PumpTraceDuties traces;
  // The trace switch the host reads; the pump clears it at the automatic end.
  std::atomic<std::uint8_t>* sample_trace_enabled = nullptr;
  const Clock* clock = &real_clock();
  DiagSink diag;  // empty: append_app_diag
};

// The pump's copy of the latest host status: what the snapshot, the
// accounting and the beacons read. Before the first status, and after the
// host was declared gone, it promises nothing.
struct PumpLatestStatus {
  std::uint8_t verdict = kVerdictCantConfirm;
  bool armed = false;
  bool enabled = false;
  bool precision = false;
  bool proves_steadiness = false;
  std::uint8_t preset = 0;
  double steadiness_pct = 0.0;
  std::optional<double> tremor_drop_db;
  std::optional<double> intent_gain;
  std::uint64_t echo_mismatches = 0;
  std::uint64_t echo_starvations = 0;
  std::uint64_t suspensions_seen = 0;
  std::optional<std::string> disarmed_reason;
  std::optional<std::string> quit_hotkey;
  std::optional<std::string> pause_hotkey;
};

// Beacons are chosen at most once each (the post-arm-loss one up to three
// times) and never reset, not even when the host is declared gone.
struct PumpBeaconState {
  bool arming_failure_sent = false;
  bool heartbeat_sent = false;
  std::uint32_t arm_loss_beacons = 0;
  bool arm_loss_due = false;
};

inline constexpr std::uint64_t kPumpWaitMs = 25;
inline constexpr std::uint64_t kSnapshotResendMs = 1000;
inline constexpr std::uint64_t kHostSilentMs = 1000;
inline constexpr std::uint64_t kFlushTickMs = 30'000;
inline constexpr std::uint64_t kBeaconAfterMs = 60'000;
inline constexpr std::uint32_t kMaxArmLossBeacons = 3;

class StatusPump {
 public:
  explicit StatusPump(StatusPumpParts parts);

  // Handles one message taken from the channel (its in-flight count is
  // already given back).
  void on_message(PumpMessage&& message);
  // The timed duties after every wait, with or without a message: the
  // automatic trace end, the beacons, the flush tick and the snapshot.
  void after_pass();
  // The channel closed: the host is gone for good; asks for exit 0.
  void on_channel_closed();

  const PumpLatestStatus& latest() const { return latest_; }
  const PumpBeaconState& beacons() const { return beacons_; }
  bool host_gone() const { return host_gone_; }

 private:
  std::uint64_t now_us() const;
  std::uint64_t now_unix_ms() const;
  void report(std::string_view line) const;
  void request_exit_zero() const;
  void handle_host_event(host::HostEvent event);
  void account_status(const PumpStatus& status);
  void account_health(const PumpStatus& status, std::uint64_t now_ms);
  void write_session_lines(const PumpStatus& status, std::uint64_t now_ms);
  void end_expired_trace();
  void beacon_step();
  void flush_tick();
  void snapshot_schedule();
  void evaluate_snapshot(std::uint64_t now);
  void declare_host_gone(std::uint64_t now);
  void publish_host_gone();

  StatusPumpParts parts_;
  std::uint64_t started_at_;
  std::uint64_t last_evaluated_at_;
  std::uint64_t last_emitted_at_;
  std::uint64_t last_flush_at_;
  std::optional<std::uint64_t> last_status_at_;
  PumpLatestStatus latest_;
  std::optional<UiSnapshot> last_snapshot_;
  bool host_gone_ = false;
  PumpBeaconState beacons_;
};

// The pump thread's body: waits at most 25 ms per pass and returns only
// when the channel closes.
void run_status_pump(StatusPumpParts parts, PumpReceiver receiver);

}  // namespace calmhand::desktop
