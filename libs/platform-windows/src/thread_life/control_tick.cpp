// The control tick: every 250 ms the host supervises itself. It follows
// display changes, tells the hook about a confined cursor and a held
// precision key, turns faults into a disarm, restarts the self-test after
// repeated injection failures, writes the periodic counters, watches for a
// silent hook, removes the hook while disarmed and installs it again after
// a growing back-off, logs arming changes and publishes the status.

#include <limits>

#include "calmhand/support/saturating.hpp"
#include "host_thread_state.hpp"

namespace calmhand::host {

namespace {

constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

bool same_geometry(const DesktopGeometry& a, const DesktopGeometry& b) { return a == b; }

}  // namespace

void HostLoopState::restart_in_place() {
  if (auto s = loop_state_cell().try_borrow()) restart_self_test(**s);
}

void HostLoopState::control_tick() {
  // 1. The first-run balloon lives 40 ticks.
  if (balloon) {
    if (balloon->countdown > 0) {
      --balloon->countdown;
    } else {
      remove_balloon();
    }
  }

  // 2. Display change.
  if (control.display_changed.exchange(0) != 0) {
    const GeometryReading reading = read_desktop_geometry_into(api, [this](const DiagEvent& e) { log(e); }, false);
    geometry_virtualized = reading.virtualized;
    bool changed = false;
    {
      auto s = loop_state_cell().try_borrow();
      if (s && !same_geometry((*s)->geometry, reading.geometry)) {
        (*s)->geometry = reading.geometry;
        restart_self_test(**s);
        changed = true;
      }
    }
    if (changed) {
      geometry = reading.geometry;
      log(DiagEvent::virtual_screen(reading.geometry));
      log(DiagEvent::self_test_restarted("displaychange"));
    }
  }

  // 3. Cursor clip set by another program.
  bool confined = false;
  if (!geometry_virtualized) {
    if (const std::optional<Rect> clip = api.clip_cursor_rect()) {
      const std::int32_t left = whole_origin_x(geometry);
      const std::int32_t top = whole_origin_y(geometry);
      const std::int64_t right = static_cast<std::int64_t>(left) + whole_size_x(geometry);
      const std::int64_t bottom = static_cast<std::int64_t>(top) + whole_size_y(geometry);
      confined = clip->left > left || clip->top > top || clip->right < right || clip->bottom < bottom;
      if (confined) last_clip = *clip;
    }
  }

  // 4. What the other threads and the system counted since the last tick.
  const std::uint64_t now = api.tick_count64();
  const InjectionCounters& counters = injector->counters();
  const std::uint64_t failures_total = counters.send_input_failures.load();
  const std::uint32_t last_error = counters.send_input_last_error.load();
  const std::uint64_t new_failures = failures_total - failures_at_last_tick;
  const bool last_send_failed = counters.send_input_failed.load();
  const std::uint32_t high_water = counters.mailbox_high_water.load();
  const std::uint64_t overwrites = counters.mailbox_overwrites.load();
  std::optional<std::uint64_t> system_last_input;
  if (const auto tick32 = api.last_input_tick()) system_last_input = widen_tick32(*tick32, now);
  const bool key_down =
      config.precision_key_code != 0 && (api.async_key_state(config.precision_key_code) & 0x8000u) != 0;
  const std::optional<Point> cursor = api.cursor_pos();

  // 5. One borrow of the loop state, no platform call inside.
  WatchdogAction action = WatchdogAction::none;
  HostMode mode = HostMode::confirming;
  bool events_flowing = false;
  std::uint64_t echo_mismatches = 0, suspensions = 0, injects_issued = 0, echoes_seen = 0;
  {
    auto borrowed = loop_state_cell().try_borrow();
    if (!borrowed) return;
    HookLoopState& s = **borrowed;
    // 5.1
    s.precision_hold = s.menu_hold || key_down;
    // 5.2
    s.clip_active = confined && last_clip.right > last_clip.left && last_clip.bottom > last_clip.top;
    s.clip_rect = last_clip;
    // 5.3
    if (s.filter_fault) {
      s.filter_fault = false;
      disarm(s, HostMode::disarmed_filter_fault);
    }
    // 5.4 and 5.5
    note_hook_activity(watchdog, s.last_event_tick, s.last_real_event_tick);
    const bool watching = static_cast<bool>(hook) && s.enabled && !s.precision_hold && !last_send_failed;
    const bool cursor_moved_unseen = cursor.has_value() && *cursor != s.cursor_px;
    action = watchdog_decide(watchdog, now, watching, s.last_event_tick, system_last_input, cursor_moved_unseen);
    // 5.6
    if (new_failures > 0 && is_live(s.mode)) {
      const auto add = static_cast<std::uint32_t>(std::min<std::uint64_t>(new_failures, kU32Max));
      s.send_failure_streak = support::saturating_add(s.send_failure_streak, add);
      if (s.send_failure_streak >= kSendFailureStreakLimit) {
        failure_restart(s);
        ++s.send_input_suspensions;
        s.send_failure_streak = 0;
      }
    }
    // 5.7
    s.inject_high_water_max = std::max(s.inject_high_water_max, high_water);
    s.inject_drops_max = std::max(s.inject_drops_max, overwrites);
    // 5.8
    mode = s.mode;
    events_flowing = s.events_flowing;
    echo_mismatches = s.echo_mismatches;
    suspensions = s.suspensions;
    injects_issued = s.injects_issued;
    echoes_seen = s.echoes_seen;
  }

  // 6. Periodic diagnostics.
  if (events_flowing && !logged.events_flowing_logged) {
    logged.events_flowing_logged = true;
    log(DiagEvent::events_flowing());
  }
  if (echo_mismatches > logged.echo_mismatches) {
    logged.echo_mismatches = echo_mismatches;
    log(DiagEvent::echo_mismatch(echo_mismatches));
  }
  if (suspensions > logged.suspensions) {
    logged.suspensions = suspensions;
    log(DiagEvent::suspended(suspensions));
  }
  auto counter_due = [](std::uint64_t value, const std::optional<std::uint64_t>& last) {
    return value != 0 && (!last || value >= *last + kCounterLogStep);
  };
  if (counter_due(injects_issued, logged.injects_issued)) {
    logged.injects_issued = injects_issued;
    log(DiagEvent::injects_issued(injects_issued));
  }
  if (counter_due(echoes_seen, logged.echoes_seen)) {
    logged.echoes_seen = echoes_seen;
    log(DiagEvent::echoes_seen(echoes_seen));
  }
  if (failures_total > logged.send_input_failures) {
    logged.send_input_failures = failures_total;
    log(DiagEvent::send_input_failures(last_error, failures_total));
  }

  // 7. Watchdog action.
  if (action == WatchdogAction::probe) {
    if (!send_liveness_probe()) {
      watchdog.silence_base_ms = std::max(watchdog.silence_base_ms, now);
      watchdog.probe_pending = false;
    }
  } else if (action == WatchdogAction::rehook) {
    if (hook) {
      api.unhook_mouse_hook(std::exchange(hook, HookHandle{}));
      log(DiagEvent::hook_removed());
    }
    if (install_mouse_hook()) {
      log(DiagEvent::hook_rehooked());
      log(DiagEvent::self_test_restarted("rehook"));
      restart_in_place();
      last_mode_text.reset();
    } else {
      log(DiagEvent::hook_reinstall_failed("rehook"));
    }
  }

  // 8. Hook maintenance.
  if (is_live(mode) && hook) {
    if (mode == HostMode::armed && events_flowing) {
      backoff.deadline_ms.reset();
      if (!backoff.healthy_since_ms) backoff.healthy_since_ms = now;
      if (now - *backoff.healthy_since_ms >= kHealthyResetMs) backoff.attempts = 0;
    }
  } else {
    if (is_disarmed(mode) && hook) {
      api.unhook_mouse_hook(std::exchange(hook, HookHandle{}));
      log(DiagEvent::hook_removed());
    }
    backoff.healthy_since_ms.reset();
    if (!backoff.deadline_ms) backoff.deadline_ms = now + hook_backoff_delay_ms(backoff.attempts);
    if (now >= *backoff.deadline_ms) {
      backoff.deadline_ms.reset();
      backoff.attempts = support::saturating_add(backoff.attempts, 1);
      if (install_mouse_hook()) {
        log(DiagEvent::hook_installed());
        (void)reset_loop_state();
        log(DiagEvent::self_test_restarted("auto"));
      } else {
        log(DiagEvent::hook_reinstall_failed("auto"));
      }
    }
  }

  // 9. Mode log.
  if (is_disarmed(mode)) {
    const std::string reason(disarm_reason(mode).value_or(""));
    if (last_mode_text != reason) {
      log(DiagEvent::disarmed(reason));
      last_mode_text = reason;
    }
  } else if (mode == HostMode::armed && events_flowing) {
    if (last_mode_text != "armed") {
      log(DiagEvent::armed());
      last_mode_text = "armed";
    }
  } else {
    last_mode_text.reset();
  }

  // 10.
  status_publication();
  failures_at_last_tick = failures_total;
}

bool HostLoopState::send_liveness_probe() {
  const std::optional<Point> cursor = api.cursor_pos();
  if (!cursor) return false;

  std::optional<Point> neighbour;
  Point target;
  {
    auto borrowed = loop_state_cell().try_borrow();
    if (!borrowed) return false;
    HookLoopState& s = **borrowed;
    const Point p = clamp_to_desktop(s.geometry, s.clip_active, s.clip_rect, Point{cursor->x, cursor->y});
    neighbour = find_probe_target(s.geometry, s.clip_active, s.clip_rect, p, true);
    if (!neighbour) return false;

    const std::int32_t left = whole_origin_x(s.geometry);
    const std::int32_t top = whole_origin_y(s.geometry);
    const std::int32_t right = support::saturating_add(left, whole_size_x(s.geometry) - 1);
    const std::int32_t bottom = support::saturating_add(top, whole_size_y(s.geometry) - 1);
    const Point e{std::clamp(p.x, left, right), std::clamp(p.y, top, bottom)};
    const std::int32_t ox = std::clamp(s.last_echo_offset.dx + s.probe_correction.dx, -8, 8);
    const std::int32_t oy = std::clamp(s.last_echo_offset.dy + s.probe_correction.dy, -8, 8);
    target = clamp_to_desktop(s.geometry, s.clip_active, s.clip_rect, Point{std::clamp(e.x - ox, left, right), std::clamp(e.y - oy, top, bottom)});
    s.probe_expectation = ProbeExpectation{e.x, e.y, 2};
    const NormalisedTarget n1 = pixel_to_normalised(s.geometry, *neighbour);
    const NormalisedTarget n2 = pixel_to_normalised(s.geometry, target);
    borrowed->release();

    const MouseInput inputs[] = {
        {static_cast<std::int32_t>(n1.nx), static_cast<std::int32_t>(n1.ny), 0, kMouseEventAbsoluteDesktopMove, 0,
         echo_extra_info(kProbeSequence)},
        {static_cast<std::int32_t>(n2.nx), static_cast<std::int32_t>(n2.ny), 0, kMouseEventAbsoluteDesktopMove, 0,
         echo_extra_info(kProbeSequence)},
    };
    return api.send_input(inputs) == 2;
  }
}

}  // namespace calmhand::host
