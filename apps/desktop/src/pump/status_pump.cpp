/*
 * Drains the host's message queue in one loop and turns it into health counters, session lines,
 * beacon events and page snapshots. run_status_pump waits for a message or a time-out, lets
 * on_message handle what came, then runs after_pass for the timed work. account_status compares
 * each new status with latest_ before overwriting it, so the order of its steps decides what
 * counts as a change. Health state, session slot, preset and hotkey text sit behind locks, and a
 * poisoned one makes its step skip that part. A silent host or a closed channel sends the page
 * null.
 */
#include "calmhand/desktop/pump/status_pump.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <string>
#include <utility>
#include <variant>

#include "calmhand/desktop/health/health_event.hpp"
#include "calmhand/desktop/health/health_metrics.hpp"
#include "calmhand/engine-host-core/engine.hpp"
#include "calmhand/support/saturating.hpp"
#include "calmhand/support/uuid.hpp"

namespace calmhand::desktop {

namespace {

using support::saturating_add;

constexpr std::uint64_t us(std::uint64_t ms) { return ms * 1000; }

// An index past the end of kVerdictKeys becomes cant_confirm, so the cast never yields a value
// outside the table.
Verdict verdict_of(std::uint8_t index) {
  return index < kVerdictKeys.size() ? static_cast<Verdict>(index) : Verdict::cant_confirm;
}

bool is_finite(const std::optional<double>& v) { return v && std::isfinite(*v); }

// A disarm reason that is new: present, and the previous one absent or
// another text.
bool is_new_reason(const std::optional<std::string>& now, const std::optional<std::string>& before) {
  return now && (!before || *before != *now);
}

FixedHistogram fixed_of(const TimingHistogramBlock& block) {
  FixedHistogram h;
  h.bounds = block.bounds_us;
  h.counts = block.counts;
  return h;
}

// Without a latency block only sample_count is set and the other figures keep their defaults.
SessionHostFigures session_figures_of(const PumpStatus& status) {
  SessionHostFigures f;
  f.sample_count = status.real_moves;
  if (!status.latency) return f;
  const TimingBlock& t = *status.latency;
  f.input_interval_us = fixed_of(t.input_interval_us);
  f.processing_us = fixed_of(t.processing_us);
  f.echo_us = fixed_of(t.echo_us);
  f.frames_over_5ms = t.frames_over_5ms;
  f.dropped_observations = t.dropped_observations;
  f.inject_queue_drops = t.inject_queue_drops;
  f.queue_high_water = t.queue_high_water;
  f.inject_queue_high_water = t.inject_queue_high_water;
  return f;
}

// Joins the changing status with the fixed platform_kind and dev_shell. evaluate_snapshot compares
// the result as a whole, so a field added here also decides when the page gets a new payload.
UiSnapshot snapshot_of(const PumpLatestStatus& s, const StatusPumpParts& parts) {
  UiSnapshot u;
  u.verdict = s.verdict;
  u.armed = s.armed;
  u.disarmed_reason = s.disarmed_reason;
  u.enabled = s.enabled;
  u.preset = s.preset;
  u.precision = s.precision;
  u.steadiness_pct = s.steadiness_pct;
  u.tremor_drop_db = s.tremor_drop_db;
  u.intent_gain = s.intent_gain;
  u.proves_steadiness = s.proves_steadiness;
  u.echo_mismatches = s.echo_mismatches;
  u.echo_starvations = s.echo_starvations;
  u.suspensions = s.suspensions_seen;
  u.platform_kind = parts.platform_kind;
  u.dev_shell = parts.dev_shell;
  u.quit_hotkey = s.quit_hotkey;
  u.pause_hotkey = s.pause_hotkey;
  return u;
}

// The name is a view and must point at text that outlives the beacon; beacon_step uses string
// literals. The heartbeat carries no failure class.
struct Beacon {
  std::string_view name;
  EventKind kind;
  std::optional<std::string> failure_class;
};

// Invoking an empty std::function throws, so hooks that were not supplied are skipped here.
void call(const std::function<void()>& f) {
  if (f) f();
}

}  // namespace

// The timers read the clock through parts_, so parts must be moved in first. Starting them all at
// now puts the first periodic flush a full kFlushTickMs after the start.
StatusPump::StatusPump(StatusPumpParts parts) : parts_(std::move(parts)) {
  const std::uint64_t now = now_us();
  started_at_ = now;
  last_evaluated_at_ = now;
  last_emitted_at_ = now;
  last_flush_at_ = now;
}

// Monotonic microseconds; us() turns the intervals' milliseconds into the
// same unit.
std::uint64_t StatusPump::now_us() const { return parts_.clock->monotonic_us(); }

std::uint64_t StatusPump::now_unix_ms() const { return parts_.clock->unix_ms(); }

void StatusPump::report(std::string_view line) const {
  if (parts_.diag) {
    parts_.diag(line);
  } else {
    append_app_diag(line);
  }
}

// The direct clean-up is the fallback, taken when request_exit is absent or returns false.
void StatusPump::request_exit_zero() const {
  if (parts_.shell.request_exit && parts_.shell.request_exit(0)) return;
  if (parts_.shell.cleanup_and_exit) parts_.shell.cleanup_and_exit(0);
}

void StatusPump::on_message(PumpMessage&& message) {
  if (auto* status = std::get_if<PumpStatus>(&message)) {
    account_status(*status);
  } else if (auto* sample = std::get_if<host::TraceSample>(&message)) {
    // Samples are dropped when no trace sink is set; they touch neither latest_ nor the silence
    // timer.
    if (parts_.traces.offer_sample) parts_.traces.offer_sample(*sample);
  } else {
    handle_host_event(std::get<host::HostEvent>(message));
  }
}

void StatusPump::handle_host_event(host::HostEvent event) {
  switch (event) {
    case host::HostEvent::OpenMainWindow:
      call(parts_.shell.show_main_window);
      return;
    case host::HostEvent::OpenFeedback:
      call(parts_.shell.show_main_window);
      // Sent also when there is no window to show it in.
      if (parts_.shell.emit) (void)parts_.shell.emit("app://navigate", "\"feedback\"");
      return;
    case host::HostEvent::Quit:
    default:
      // The pump keeps running; the process ends through the shell's exit.
      request_exit_zero();
      return;
  }
}

// account_health and write_session_lines find changes by comparing with latest_, so both must run
// before it is overwritten below. Each lock is released before the next one is taken.
void StatusPump::account_status(const PumpStatus& status) {
  last_status_at_ = now_us();
  const std::uint64_t now_ms = now_unix_ms();
  account_health(status, now_ms);
  write_session_lines(status, now_ms);
  // Only the step from armed to not armed marks a loss. beacon_step reads the mark in the same
  // pass, when latest_ already holds this status and its disarm reason.
  if (latest_.armed && !status.armed) beacons_.arm_loss_due = true;
  {
    auto preset = parts_.live_preset->lock();
    if (!preset.poisoned()) *preset = status.preset;
  }
  // declare_host_gone clears both the shared text and latest_.quit_hotkey, so a host that comes
  // back with the same hotkey counts as changed and the text is filled in again.
  if (status.quit_hotkey != latest_.quit_hotkey) {
    auto text = parts_.quit_hotkey_text->lock();
    if (!text.poisoned()) *text = status.quit_hotkey;
  }
  parts_.live_enabled->store(status.enabled ? 1 : 0);

  latest_.verdict = status.verdict;
  latest_.armed = status.armed;
  latest_.enabled = status.enabled;
  latest_.precision = status.precision;
  latest_.proves_steadiness = status.proves_steadiness;
  latest_.preset = status.preset;
  latest_.steadiness_pct = status.steadiness_pct;
  latest_.tremor_drop_db = status.tremor_drop_db;
  latest_.intent_gain = status.intent_gain;
  latest_.echo_mismatches = status.echo_mismatches;
  latest_.echo_starvations = status.echo_starvations;
  latest_.disarmed_reason = status.disarmed_reason;
  latest_.quit_hotkey = status.quit_hotkey;
  latest_.pause_hotkey = status.pause_hotkey;
  // Taken over even when the count fell, so later suspensions are counted from the restarted
  // host's own figure.
  latest_.suspensions_seen = status.suspensions;
  host_gone_ = false;
}

// Holds the health lock for the whole update, so a reader under the same lock sees counters and
// flags that belong together.
void StatusPump::account_health(const PumpStatus& status, std::uint64_t now_ms) {
  auto health = parts_.health_state->lock();
  if (health.poisoned()) return;
  LiveHealthState& h = *health;
  HealthCounters& c = h.counters;
  // The wall clock can step back; the unsigned difference would then wrap, so the result is 0
  // instead.
  const auto since_start = [&] { return now_ms > h.run_started_ms ? now_ms - h.run_started_ms : 0; };

  // Must run before the flags at the end change, since the elapsed time belongs to the state that
  // held until now. With the last accounting at 1000, now at 1250 and h.enabled still true, a
  // status that disables adds 250 to enabled_ms first.
  close_time_accounting(h, now_ms);
  const bool helping_now = status.armed && status.enabled && status.verdict == 0;
  if (helping_now && !c.time_to_helping_ms) c.time_to_helping_ms = since_start();
  // status_seen keeps a first status that arrives disabled from counting as a pause.
  if (h.status_seen && h.enabled && !status.enabled) {
    c.user_pause_count = saturating_add(c.user_pause_count, 1);
    if (!c.time_to_first_pause_ms) c.time_to_first_pause_ms = since_start();
  }
  const bool holding_now = status.precision && status.enabled;
  // Counts the start of a hold; further statuses during the same hold add nothing, because
  // h.precision_hold is then already true.
  if (holding_now && !h.precision_hold) c.precision_hold_count = saturating_add(c.precision_hold_count, 1);
  const std::string preset{engine::preset_name(status.preset)};
  // The first status has no previous preset and counts as no switch.
  if (h.previous_preset && *h.previous_preset != preset) {
    c.preset_switch_count = saturating_add(c.preset_switch_count, 1);
  }
  h.previous_preset = preset;
  // Count and sum grow together, so they always cover the same samples. A single NaN would spoil
  // the sum for good, hence the finite check before the clamp.
  if (status.proves_steadiness && std::isfinite(status.steadiness_pct)) {
    c.steadiness_count = saturating_add(c.steadiness_count, 1);
    c.steadiness_sum += std::clamp(status.steadiness_pct, 0.0, 100.0);
  }
  if (status.proves_steadiness && is_finite(status.intent_gain)) {
    c.intent_gain_count = saturating_add(c.intent_gain_count, 1);
    c.intent_gain_sum += std::clamp(*status.intent_gain, 0.0, 4.0);
  }
  // Compared with latest_, which declare_host_gone sets to kVerdictCantConfirm, so a host
  // returning with another verdict adds a transition.
  if (status.verdict != latest_.verdict) c.verdict_transitions = saturating_add(c.verdict_transitions, 1);
  if (is_new_reason(status.disarmed_reason, latest_.disarmed_reason)) {
    c.degrade_events = saturating_add(c.degrade_events, 1);
  }
  // These are the host's running totals and are copied, not added.
  c.injects_issued = status.injects_issued;
  c.echoes_seen = status.echoes_seen;
  c.echo_mismatches = status.echo_mismatches;
  c.echo_starvations = status.echo_starvations;
  c.suspensions = status.suspensions;
  c.send_input_failures = status.send_input_failures;
  // Keeps the highest count seen: after 3, a status with 1 leaves 3.
  c.send_input_suspensions = std::max(c.send_input_suspensions, status.send_input_suspensions);
  // A zero does not erase the last error recorded.
  if (status.send_input_last_error != 0) {
    c.send_input_last_error = static_cast<std::uint32_t>(status.send_input_last_error);
  }
  // A status without a latency block leaves the previous timing in place for the next health
  // event.
  if (status.latency) h.timing = *status.latency;
  h.status_seen = true;
  h.enabled = status.enabled;
  h.precision_hold = holding_now;
  h.helping = helping_now;
}

// Does nothing unless a session is running. The slot stays locked while the lines are written, so
// the recorder cannot be taken out through that lock halfway.
void StatusPump::write_session_lines(const PumpStatus& status, std::uint64_t now_ms) {
  auto slot = parts_.active_session->lock();
  if (slot.poisoned() || !slot->has_value()) return;
  SessionRecorder& session = **slot;
  // record_verdict also skips a verdict equal to the session's last one.
  if (status.verdict != latest_.verdict) (void)record_verdict(session, now_ms, verdict_of(status.verdict));
  if (is_new_reason(status.disarmed_reason, latest_.disarmed_reason)) {
    append_session_event(session, now_ms, "degrade", std::string_view(*status.disarmed_reason));
  }
  // One line per suspension since the last status; a count that fell (a
  // restarted host) writes none.
  for (std::uint64_t n = latest_.suspensions_seen; n < status.suspensions; ++n) {
    // A count going from 2 to 4 writes two lines, both with the same now_ms.
    append_session_event(session, now_ms, "suspend", std::nullopt);
  }
  if (status.proves_steadiness) {
    record_host_figures(session, session_figures_of(status), status.steadiness_pct);
  }
}

// Runs after each handled message and each time-out. beacon_step clears the loss mark, so it has
// to follow the status that set it without another status in between.
void StatusPump::after_pass() {
  end_expired_trace();
  beacon_step();
  flush_tick();
  snapshot_schedule();
}

void StatusPump::end_expired_trace() {
  if (parts_.sample_trace_enabled == nullptr || parts_.sample_trace_enabled->load() == 0) return;
  if (parts_.traces.end_expired_capture) parts_.traces.end_expired_capture(now_unix_ms());
}

// Picks at most one beacon per pass, in order of urgency: arm loss, arming failure, heartbeat. Arm
// loss does not wait for kBeaconAfterMs.
void StatusPump::beacon_step() {
  const bool old_enough = now_us() - started_at_ >= us(kBeaconAfterMs);
  std::optional<Beacon> beacon;
  if (beacons_.arm_loss_due && beacons_.arm_loss_beacons < kMaxArmLossBeacons) {
    ++beacons_.arm_loss_beacons;
    // A run that was armed and lost it is not reported again as one that failed to arm.
    beacons_.arming_failure_sent = true;
    beacon = Beacon{"post-arm-loss-beacon", EventKind::post_arm_loss,
                    latest_.disarmed_reason.value_or(std::string(kFailureArmLost))};
  } else if (latest_.enabled && !latest_.armed && old_enough && !beacons_.arming_failure_sent) {
    beacons_.arming_failure_sent = true;
    beacon = Beacon{"arming-failure-beacon", EventKind::arming_failure,
                    latest_.disarmed_reason.value_or(std::string(kFailureNotArmedAfter60s))};
  } else if (latest_.enabled && latest_.armed && old_enough && !beacons_.heartbeat_sent) {
    beacons_.heartbeat_sent = true;
    beacon = Beacon{"armed-ok-heartbeat", EventKind::helping, std::nullopt};
  }
  // A loss is due only from the status just handled.
  beacons_.arm_loss_due = false;
  // The sent flags are set by now, so without a queue the beacon is not tried again on a later
  // pass.
  if (!beacon || !parts_.health_queue) return;

  const std::uint64_t now_ms = now_unix_ms();
  std::optional<HealthEventV1> event;
  {
    auto health = parts_.health_state->lock();
    if (!health.poisoned()) {
      // Brings the time totals up to now, so the event's metrics include the stretch since the
      // last status. The lock ends with this block and is not held during the outbox write.
      close_time_accounting(*health, now_ms);
      event = build_health_event(health->context, beacon->kind, Uuid::random_v4(), std::nullopt,
                                 build_health_metrics(health->counters, health->timing), beacon->failure_class);
    }
  }
  // Stays empty when the health lock is poisoned; the flush below is still asked for.
  if (event) {
    const std::string prefix = "health " + std::string(beacon->name);
    auto queued = enqueue_outbox_event(*parts_.health_queue, *event, retention_for(beacon->kind), now_ms);
    if (!queued) {
      report(prefix + " enqueue failed: " + queued.error().message);
    } else if (queued->prune_error) {
      // Written and due for delivery; only the clean-up after it failed.
      report(prefix + " queued, outbox prune failed: " + queued->prune_error->message);
    }
  }
  call(parts_.spawn_health_flush);
}

void StatusPump::flush_tick() {
  const std::uint64_t now = now_us();
  if (now - last_flush_at_ < us(kFlushTickMs)) return;
  // Set to now rather than advanced by one interval, so a long stall leads to one flush and not a
  // burst.
  last_flush_at_ = now;
  call(parts_.spawn_health_flush);
  call(parts_.spawn_trace_flush);
  call(parts_.spawn_feedback_flush);
}

// Messages can arrive faster than kPumpWaitMs, so evaluation is held to that pace. Before the
// first status there is nothing to show and no silence to declare.
void StatusPump::snapshot_schedule() {
  if (!last_status_at_) return;
  const std::uint64_t now = now_us();
  if (now - last_evaluated_at_ < us(kPumpWaitMs)) return;
  if (now - *last_status_at_ < us(kHostSilentMs)) {
    last_evaluated_at_ = now;
    evaluate_snapshot(now);
    return;
  }
  // Silence is declared once; the next status clears host_gone_ and allows it again.
  if (host_gone_) return;
  declare_host_gone(now);
}

void StatusPump::evaluate_snapshot(std::uint64_t now) {
  UiSnapshot snapshot = snapshot_of(latest_, parts_);
  // An unchanged snapshot is still sent again once kSnapshotResendMs has passed since the last
  // one.
  if (last_snapshot_ && *last_snapshot_ == snapshot && now - last_emitted_at_ < us(kSnapshotResendMs)) return;
  if (parts_.shell.emit) (void)parts_.shell.emit("host://snapshot", serialize_snapshot_payload(snapshot));
  last_snapshot_ = std::move(snapshot);
  last_emitted_at_ = now;
}

// Sets armed directly, without marking an arm loss, and enabled to false, so silence itself
// triggers no beacon. suspensions_seen is kept, so a host that was merely quiet does not have its
// old suspensions written again.
void StatusPump::declare_host_gone(std::uint64_t now) {
  last_evaluated_at_ = now;
  // Forgets the last payload, so the first snapshot after the host returns is sent even if it
  // equals the one before the silence.
  last_snapshot_.reset();
  latest_.verdict = kVerdictCantConfirm;
  latest_.armed = false;
  latest_.enabled = false;
  latest_.precision = false;
  latest_.proves_steadiness = false;
  latest_.tremor_drop_db.reset();
  latest_.intent_gain.reset();
  latest_.disarmed_reason.reset();
  latest_.quit_hotkey.reset();
  host_gone_ = true;
  publish_host_gone();
}

void StatusPump::publish_host_gone() {
  parts_.live_enabled->store(0);
  {
    auto text = parts_.quit_hotkey_text->lock();
    if (!text.poisoned()) text->reset();
  }
  if (parts_.shell.emit) (void)parts_.shell.emit("host://snapshot", "null");
}

// The page and the shared state are told first, since the exit may leave no time for it.
void StatusPump::on_channel_closed() {
  publish_host_gone();
  request_exit_zero();
}

void run_status_pump(StatusPumpParts parts, PumpReceiver receiver) {
  // Both are copied out before parts is moved into the pump; reading them from parts afterwards
  // would find moved-from values.
  const std::shared_ptr<PumpQueueStats> stats = parts.stats;
  const DiagSink diag = parts.diag;
  StatusPump pump(std::move(parts));
  const auto contained = [&](auto&& step) {
    // A failing step must not end the thread: the pump is the only road
    // from the host to the page and the exit. Locks it held are marked.
    try {
      step();
    } catch (const std::exception& e) {
      const std::string line = std::string("status pump step failed: ") + e.what();
      diag ? diag(line) : append_app_diag(line);
    } catch (...) {
      diag ? diag("status pump step failed") : append_app_diag("status pump step failed");
    }
  };
  for (;;) {
    // The deadline lets a pass run without messages, which is how a silent host is noticed and the
    // periodic flushes stay on time.
    auto got = receiver.receive_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(kPumpWaitMs));
    if (std::holds_alternative<PumpClosed>(got)) {
      // No after_pass follows: the closed channel ends the loop.
      contained([&] { pump.on_channel_closed(); });
      return;
    }
    if (auto* message = std::get_if<PumpMessage>(&got)) {
      // The message has left the queue, so it is subtracted before handling, where a throwing step
      // cannot skip it.
      stats->in_flight.fetch_sub(1);
      contained([&] { pump.on_message(std::move(*message)); });
    }
    // Contained separately, so the timed work runs even when handling the message failed.
    contained([&] { pump.after_pass(); });
  }
}

}  // namespace calmhand::desktop
