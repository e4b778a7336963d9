/*
 * Decides for each mouse hook call whether the event is passed on or swallowed. Moves first split
 * into the program's own echoes, which go to the echo gate, and real ones, which are steadied when
 * armed or passed through with an occasional probe while confirming. A steadied move is swallowed
 * and replaced by an injected one. Buttons share the same loop state and are filtered for bounces
 * of the left button. Exceptions end here as a pass plus a fault mark.
 */
#include "calmhand/platform-windows/hook_proc.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include "calmhand/platform-windows/control.hpp"
#include "calmhand/platform-windows/echo_gate.hpp"
#include "calmhand/platform-windows/geometry.hpp"
#include "calmhand/platform-windows/hook_loop_state.hpp"
#include "calmhand/platform-windows/injector.hpp"
#include "calmhand/support/saturating.hpp"

namespace calmhand::host {
namespace {

// A clock that steps back gives 0 instead of a huge unsigned difference.
std::uint64_t elapsed(std::uint64_t now, std::uint64_t since) { return now > since ? now - since : 0; }

// The high bit tells whether the key is down at this moment.
bool key_down(WinApi& api, std::uint32_t vk) { return (api.async_key_state(vk) & 0x8000u) != 0; }

void poll_precision_key(HookLoopState& s, WinApi& api) {
  s.precision_hold = s.menu_hold || (s.precision_key_code != 0 && key_down(api, s.precision_key_code));
}

// The road of every real move that is not steadied: the unsteadied position
// restarts from the cursor, and the first such move after steadied ones asks
// for one engine reset.
void pass_road(HookLoopState& s, NormPoint v, Point event_px) {
  s.virtual_raw = v;
  s.last_point = v;
  s.cursor_px = event_px;
  if (s.engaged) {
    s.engine_reset_requested = true;
    s.engaged = false;
  }
}

struct Interval {
  double dt = kDefaultIntervalS;
  std::optional<std::uint64_t> sample_us;
};

// Measures the time since the last real move and polls the precision key on the way, so it must
// run before the hold is tested. sample_us stays empty on the first move and without a clock,
// which keeps invented intervals out of the histogram.
Interval take_interval(HookLoopState& s, WinApi& api, std::uint64_t now, std::uint32_t event_time) {
  Interval out;
  if (now != 0) {
    if (s.last_move_us) {
      const std::uint64_t t = elapsed(now, *s.last_move_us);
      out.dt = interval_from_micros(t);
      out.sample_us = t;
    }
    s.last_move_us = now;
    // The key is polled at a limited rate because moves can arrive very often.
    if (elapsed(now, s.last_hold_poll_us) >= kHoldPollIntervalUs) {
      s.last_hold_poll_us = now;
      poll_precision_key(s, api);
    }
    return out;
  }
  // No clock: the events' own time stamps, 0.008 s when implausible.
  if (s.last_event_time_ms && *s.last_event_time_ms != event_time) {
    // Unsigned subtraction survives the wrap of the 32-bit stamp: from 4294967290 to 2 is 8 ms,
    // giving 0.008 s.
    const double x = static_cast<double>(static_cast<std::uint32_t>(event_time - *s.last_event_time_ms)) / 1000.0;
    if (x >= 0.0001 && x <= 0.1) {
      s.fallback_interval_s = x;
      out.dt = x;
    } else {
      out.dt = kDefaultIntervalS;
    }
  } else {
    // Two moves can carry the same stamp; the last plausible interval is then used instead of
    // zero.
    out.dt = s.fallback_interval_s;
  }
  s.last_event_time_ms = event_time;
  poll_precision_key(s, api);
  return out;
}

// 16 pixels beyond each edge, in normalised units of that axis.
double overshoot_norm(double size) { return std::max(1.0, 1048560.0 / size); }

// Adds the hand's step to the unsteadied position, filters it and injects the result. A swallow
// means the cursor is already right or a replacement was accepted; every failure passes the
// original move on, so no movement is lost.
HookDecision steady_armed_move(const InputRoad& road, HookLoopState& s, NormPoint v, Point event_px, double dt,
                               std::uint64_t now) {
  // A leap this large is taken as a jump of the cursor and is followed directly instead of being
  // smoothed.
  if (std::fabs(v.x - s.last_point.x) > kJumpLimitNorm || std::fabs(v.y - s.last_point.y) > kJumpLimitNorm) {
    pass_road(s, v, event_px);
    return HookDecision::pass;
  }
  const DesktopGeometry& g = s.geometry;
  // On a 1920-pixel axis the margin is 1048560 / 1920, about 546 units. The bound keeps a push
  // against the edge from building up travel that must be undone before the cursor returns.
  const double nx_lim = overshoot_norm(g.size.x);
  const double ny_lim = overshoot_norm(g.size.y);
  s.virtual_raw.x = std::clamp(s.virtual_raw.x + (v.x - s.last_point.x), -nx_lim, 65535.0 + nx_lim);
  s.virtual_raw.y = std::clamp(s.virtual_raw.y + (v.y - s.last_point.y), -ny_lim, 65535.0 + ny_lim);
  const engine::Point raw{g.origin.x + g.size.x * s.virtual_raw.x / 65535.0,
                          g.origin.y + g.size.y * s.virtual_raw.y / 65535.0};
  // Set before filtering, so that a failure below makes pass_road request an engine reset.
  s.engaged = true;

  const auto flags = static_cast<std::uint16_t>(s.buttons_down != 0 ? engine::kFlagButtonDown : 0u);
  const auto f = filter_sample(FilterInput{raw, dt, now, flags}, s.engine.get(), road.engine_step, s.steadiness, g,
                               TraceRoute{road.control, road.api});
  if (!f) {
    pass_road(s, v, event_px);
    disarm(s, HostMode::disarmed_filter_fault);
    return HookDecision::pass;
  }

  const double tx = f->x * g.size.x / 65535.0 + g.origin.x;
  const double ty = f->y * g.size.y / 65535.0 + g.origin.y;
  // Subtracting the last echo offset gives the pixel that was aimed at, which is what the filter's
  // target has to be compared with.
  const Point settled{settle_axis(tx, s.cursor_px.x - s.last_echo_offset.dx, whole_origin_x(g), whole_size_x(g)),
                      settle_axis(ty, s.cursor_px.y - s.last_echo_offset.dy, whole_origin_y(g), whole_size_y(g))};
  const Point target = clamp_to_desktop(g, s.clip_active, s.clip_rect, settled);
  const NormalisedTarget n = pixel_to_normalised(g, target);
  // The echo is expected to be off by as much as the last one: landing at 500 with an offset of 1
  // means 501.
  const Point e{n.landing.x + s.last_echo_offset.dx, n.landing.y + s.last_echo_offset.dy};
  if (e == s.cursor_px) return HookDecision::swallow;  // already where the filter wants it
  if (post_to_injector(s, *road.injector, static_cast<std::uint16_t>(n.nx), static_cast<std::uint16_t>(n.ny),
                       n.landing.x, n.landing.y, e) == PostResult::accepted) {
    return HookDecision::swallow;
  }
  pass_road(s, v, event_px);
  return HookDecision::pass;
}

void maybe_send_probe(const InputRoad& road, HookLoopState& s, Point event_px) {
  if (s.echo_confirmed) return;
  // The spacing doubles with each failed attempt: 4, 8, 16, 32 and at most 64 moves.
  const std::uint32_t cadence = 4u << std::min<std::uint32_t>(s.probe_attempts, 4);
  if (s.moves_since_probe < cadence) return;
  const bool side = s.probe_side;
  // The next probe starts on the other side, so probing does not drift the same way.
  s.probe_side = !s.probe_side;
  const auto q = find_probe_target(s.geometry, s.clip_active, s.clip_rect, event_px, side);
  if (!q) return;  // the next move tries again
  s.moves_since_probe = 0;
  (void)post_pixel_target(s, *road.injector, *q);
}

HookDecision handle_move_inner(const InputRoad& road, const MouseHookEvent& ev) {
  auto borrow = loop_state_cell().try_borrow();
  // A nested call finds the state in use and lets the event through untouched.
  if (!borrow) return HookDecision::pass;
  HookLoopState& s = **borrow;
  WinApi& api = *road.api;

  const std::uint64_t now = road.clock->now_micros();
  const std::uint64_t tick = api.tick_count64();
  s.last_event_tick = tick;

  // Own events must leave here, or the filter would be fed its own output.
  if (const auto seq = own_event_sequence(ev.extra_info)) {
    (void)handle_own_event(s, road.injector->echo_table(), *seq, ev.pt.x, ev.pt.y, now);
    if (s.engine_reset_requested) {
      s.engine_reset_requested = false;
      engine::reset_engine(s.engine.get());
    }
    return HookDecision::pass;
  }

  s.last_real_event_tick = tick;
  const Interval interval = take_interval(s, api, now, ev.time);

  s.events_flowing = true;
  if (s.mode == HostMode::confirming) {
    s.real_move_seen = true;
    // Covers the case where the echoes were confirmed before the hand moved; the opposite order is
    // handled in handle_own_event.
    if (s.echo_confirmed && s.may_arm) s.mode = HostMode::armed;
  }
  s.moves_since_probe = support::saturating_add(s.moves_since_probe, 1);
  const NormPoint v = normalise(s.geometry, ev.pt);

  HookDecision decision = HookDecision::pass;
  if (!s.enabled || s.precision_hold || is_disarmed(s.mode)) {
    pass_road(s, v, ev.pt);
  } else if (s.mode == HostMode::armed) {
    decision = steady_armed_move(road, s, v, ev.pt, interval.dt, now);
  } else {
    pass_road(s, v, ev.pt);
    maybe_send_probe(road, s, ev.pt);
  }

  // Done after the move, so a request made by pass_road just now takes effect before the next
  // steadied move.
  if (s.engine_reset_requested) {
    s.engine_reset_requested = false;
    engine::reset_engine(s.engine.get());
  }

  s.real_moves = support::saturating_add(s.real_moves, 1);
  if (interval.sample_us) s.input_interval_hist.add(*interval.sample_us);
  const std::uint64_t d = elapsed(road.clock->now_micros(), now);
  s.processing_hist.add(d);
  if (d > kSlowFrameUs) s.slow_frames = support::saturating_add(s.slow_frames, 1);
  return decision;
}

// Swallows a left press that follows the previous release too soon, together with its own release.
// Other buttons just update their bit in buttons_down, which the filter sees as a flag.
HookDecision handle_button_inner(const InputRoad& road, bool left, bool pressed, std::uint8_t bit) {
  auto borrow = loop_state_cell().try_borrow();
  if (!borrow) return HookDecision::pass;
  HookLoopState& s = **borrow;
  const std::uint64_t tick = road.api->tick_count64();
  s.last_event_tick = tick;
  s.last_real_event_tick = tick;
  const auto tick_ms = static_cast<double>(tick);

  if (!left) {
    s.buttons_down = static_cast<std::uint8_t>(pressed ? (s.buttons_down | bit) : (s.buttons_down & ~bit));
    return HookDecision::pass;
  }
  if (pressed) {
    // Bounces are filtered only while steadying is active; the first press has no earlier release
    // to compare with.
    if (s.enabled && !s.precision_hold && s.mode == HostMode::armed && s.last_left_release_ms) {
      const double gap = tick_ms - *s.last_left_release_ms;
      if (gap >= 0.0 && gap < kClickDebounceMs) {
        s.left_press_swallowed = true;
        return HookDecision::swallow;
      }
    }
    s.left_down = true;
    s.left_press_swallowed = false;
    s.buttons_down = static_cast<std::uint8_t>(s.buttons_down | 1u);
    return HookDecision::pass;
  }
  // A swallowed press does not set left_down, so its release does not restart the debounce window.
  if (s.left_down) {
    s.left_down = false;
    s.last_left_release_ms = tick_ms;
  }
  // The release must follow its press, or the application would see a second release without a
  // press.
  if (s.left_press_swallowed) {
    s.left_press_swallowed = false;
    return HookDecision::swallow;
  }
  s.buttons_down = static_cast<std::uint8_t>(s.buttons_down & ~1u);
  return HookDecision::pass;
}

}  // namespace

HookDecision handle_move(const InputRoad& road, const MouseHookEvent& event) {
  try {
    return handle_move_inner(road, event);
  } catch (...) {
    // The borrow was released by the unwinding; the control tick turns the
    // mark into a disarm.
    mark_hook_fault();
    return HookDecision::pass;
  }
}

HookDecision handle_button(const InputRoad& road, bool left, bool pressed, std::uint8_t button_bit) {
  try {
    return handle_button_inner(road, left, pressed, button_bit);
  } catch (...) {
    mark_hook_fault();
    return HookDecision::pass;
  }
}

LResult mouse_hook_proc(const InputRoad& road, int code, std::uint32_t message, const MouseHookEvent& event) {
  // Windows requires a negative code to be handed on without processing.
  if (code < 0) return road.api->call_next_hook(code, message, event);
  HookDecision decision = HookDecision::pass;
  switch (message) {
    case msg::kMouseMove: decision = handle_move(road, event); break;
    case msg::kLButtonDown: decision = handle_button(road, true, true, 1); break;
    case msg::kLButtonUp: decision = handle_button(road, true, false, 1); break;
    case msg::kRButtonDown: decision = handle_button(road, false, true, 2); break;
    case msg::kRButtonUp: decision = handle_button(road, false, false, 2); break;
    case msg::kMButtonDown: decision = handle_button(road, false, true, 4); break;
    case msg::kMButtonUp: decision = handle_button(road, false, false, 4); break;
    default: break;  // wheel, X buttons, double clicks: the loop state is not touched
  }
  // A nonzero result stops the event, and the next hook is deliberately not called.
  if (decision == HookDecision::swallow) return 1;
  return road.api->call_next_hook(code, message, event);
}

MouseHookProc make_mouse_hook_proc(InputRoad road) {
  // The road is copied into the closure, but the objects it points to must live as long as the
  // hook can be called.
  return [road](int code, std::uint32_t message, const MouseHookEvent& event) {
    return mouse_hook_proc(road, code, message, event);
  };
}

}  // namespace calmhand::host
