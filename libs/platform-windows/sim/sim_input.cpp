// The simulated desktop's input: the ordered input stream, the low-level
// mouse hook chain, SendInput with its faults, the cursor, clip and keys,
// and the displays with their metrics.

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "calmhand/support/saturating.hpp"
#include "sim_impl.hpp"

namespace calmhand::host::sim {

namespace {

// Which hook of the chain the current thread is calling, so call_next_hook
// can go on with the one after it.
struct HookCallFrame {
  const void* impl = nullptr;  // the simulation the frame belongs to
  std::size_t index = 0;
  // Hook calls nest when a hook pumps or calls the next one, so each frame keeps the one it
  // replaced, which is put back on return.
  HookCallFrame* outer = nullptr;
};
thread_local HookCallFrame* t_hook_frame = nullptr;

// Keeps v within lo to hi_exclusive - 1, so 2000 on an axis from 0 to 1920 becomes 1919. The max
// keeps the bounds in order for an empty span, where std::clamp would be undefined; the result is
// then lo.
std::int32_t clamp_axis(std::int32_t v, std::int32_t lo, std::int32_t hi_exclusive) {
  return std::clamp(v, lo, std::max(lo, hi_exclusive - 1));
}

std::uint32_t button_message(MouseButton b, bool down) {
  switch (b) {
    case MouseButton::left:
      return down ? msg::kLButtonDown : msg::kLButtonUp;
    case MouseButton::right:
      return down ? msg::kRButtonDown : msg::kRButtonUp;
    case MouseButton::middle:
      return down ? msg::kMButtonDown : msg::kMButtonUp;
  }
  return 0;
}

// Press and release share a bit, so finish_event_locked can set it and clear it in buttons_down.
// Moves and the wheel give 0 and leave the buttons alone.
std::uint8_t button_bit(std::uint32_t message) {
  switch (message) {
    case msg::kLButtonDown:
    case msg::kLButtonUp:
      return 1;
    case msg::kRButtonDown:
    case msg::kRButtonUp:
      return 2;
    case msg::kMButtonDown:
    case msg::kMButtonUp:
      return 4;
    default:
      return 0;
  }
}

bool is_press(std::uint32_t message) {
  return message == msg::kLButtonDown || message == msg::kRButtonDown || message == msg::kMButtonDown;
}

// Landing pixel of an absolute coordinate on an axis of `size` pixels.
std::int32_t absolute_landing(std::int32_t n, std::int32_t origin, std::int32_t size) {
  // Dividing by 65536 while the input stops at 65535 keeps the result on the axis: with size 1920
  // and origin 0, 32768 lands on 960 and 65535 on 1919, the last pixel. The product is 64-bit
  // because 65535 times a size above 32768 no longer fits in 32 bits.
  const std::int64_t clamped = std::clamp<std::int64_t>(n, 0, 65535);
  return static_cast<std::int32_t>(origin + (clamped * std::max(size, 1)) / 65536);
}

}  // namespace

// ===== geometry =====

std::vector<Rect> SimDesktop::Impl::usable_displays_locked() const {
  // The order of displays is kept on purpose of its readers: injected moves and system_metric take
  // the first entry as the primary screen.
  std::vector<Rect> out;
  for (const auto& d : displays) {
    if (!d.attached || !d.mode_readable || d.width <= 0 || d.height <= 0) continue;
    out.push_back(Rect{d.x, d.y, support::saturating_add(d.x, d.width), support::saturating_add(d.y, d.height)});
  }
  return out;
}

Rect SimDesktop::Impl::bounds_locked() const {
  const auto rects = usable_displays_locked();
  // One pixel instead of an empty box, so widths and heights derived from it stay positive without
  // a usable display.
  if (rects.empty()) return Rect{0, 0, 1, 1};
  Rect u = rects.front();
  for (const auto& r : rects) {
    u.left = std::min(u.left, r.left);
    u.top = std::min(u.top, r.top);
    u.right = std::max(u.right, r.right);
    u.bottom = std::max(u.bottom, r.bottom);
  }
  return u;
}

Rect SimDesktop::Impl::reported_screen_locked() const { return reported ? *reported : bounds_locked(); }

Rect SimDesktop::Impl::in_reported_locked(Rect r) const {
  if (!reported) return r;
  // Scaled per axis from the true bounding box onto the reported one, to the
  // nearest pixel, as Windows scales what a virtualized process reads.
  const Rect from = bounds_locked();
  const Rect& to = *reported;
  const auto axis = [](std::int32_t v, std::int32_t from_lo, std::int32_t from_hi, std::int32_t to_lo,
                       std::int32_t to_hi) {
    // Doubles avoid overflow in the differences, and the minimum span of 1 avoids dividing by
    // zero. With a true width of 3840 reported as 1920, both starting at 0, an edge at 1000
    // becomes 500.
    const double span = std::max(1.0, static_cast<double>(from_hi) - from_lo);
    const double scaled = (static_cast<double>(v) - from_lo) * (static_cast<double>(to_hi) - to_lo) / span;
    const double limit = std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(std::clamp(std::round(to_lo + scaled), -limit, limit));
  };
  return Rect{axis(r.left, from.left, from.right, to.left, to.right),
              axis(r.top, from.top, from.bottom, to.top, to.bottom),
              axis(r.right, from.left, from.right, to.left, to.right),
              axis(r.bottom, from.top, from.bottom, to.top, to.bottom)};
}

Point SimDesktop::Impl::confine_locked(Point p) const {
  // The cursor always rests on a display: a point in a gap between displays
  // goes to the nearest one (the earlier display on a tie).
  const auto rects = usable_displays_locked();
  Point best = p;
  if (rects.empty()) {
    const Rect b = reported_screen_locked();
    best = Point{clamp_axis(p.x, b.left, b.right), clamp_axis(p.y, b.top, b.bottom)};
  } else {
    bool inside = false;
    for (const auto& r : rects) {
      if (p.x >= r.left && p.x < r.right && p.y >= r.top && p.y < r.bottom) inside = true;
    }
    if (!inside) {
      // The least squared distance wins, and the strict comparison lets the earlier display keep a
      // tie. With 1920 by 1080 at (0, 0) and 1280 by 720 at (1920, 0), the point (2000, 900) is 81
      // pixels from (1919, 900) and 181 from (2000, 719), so it goes to (1919, 900).
      std::int64_t best_d = std::numeric_limits<std::int64_t>::max();
      for (const auto& r : rects) {
        const Point c{clamp_axis(p.x, r.left, r.right), clamp_axis(p.y, r.top, r.bottom)};
        const std::int64_t dx = static_cast<std::int64_t>(c.x) - p.x;
        const std::int64_t dy = static_cast<std::int64_t>(c.y) - p.y;
        const std::int64_t d = dx * dx + dy * dy;
        if (d < best_d) {
          best_d = d;
          best = c;
        }
      }
    }
  }
  // Applied last, so the clip has the final word over the display chosen above.
  if (clip) {
    best.x = clamp_axis(best.x, clip->left, clip->right);
    best.y = clamp_axis(best.y, clip->top, clip->bottom);
  }
  return best;
}

// ===== input stream =====

HookEntry* SimDesktop::Impl::first_live_hook_locked() {
  // The list is newest first, so the newest live hook is found. The pointer goes into the vector
  // and holds only until hooks changes, which can happen whenever m is released.
  for (auto& h : hooks) {
    if (h.live) return &h;
  }
  return nullptr;
}

// Positions depend on the cursor now, not when the input was queued. Two queued moves of 10 from x
// 100 give 110 and 120, but if a hook swallows the first, the second gives 110. Nothing is changed
// here; finish_event_locked applies the event.
void SimDesktop::Impl::build_event_locked(const PendingInput& p, std::uint32_t& message, MouseHookEvent& ev) const {
  ev = MouseHookEvent{};
  ev.time = p.time;
  ev.extra_info = p.extra_info;
  ev.mouse_data = p.mouse_data;
  switch (p.kind) {
    case PendingInput::Kind::device_relative:
      message = msg::kMouseMove;
      ev.pt = confine_locked(Point{support::saturating_add(cursor.x, p.dx), support::saturating_add(cursor.y, p.dy)});
      break;
    case PendingInput::Kind::device_absolute:
      message = msg::kMouseMove;
      ev.pt = confine_locked(Point{p.dx, p.dy});
      break;
    case PendingInput::Kind::device_button:
    case PendingInput::Kind::device_wheel:
    case PendingInput::Kind::injected_button:
      message = p.message;
      ev.pt = cursor;
      break;
    case PendingInput::Kind::injected_move: {
      message = msg::kMouseMove;
      Point target;
      if ((p.input_flags & kMouseEventAbsolute) != 0) {
        Rect area = bounds_locked();
        // Without the virtual-desk flag the coordinates span the first usable display, with it the
        // box around all of them. For two displays 1920 wide side by side from 0, an input of
        // 32768 lands on x 960 without the flag and on 1920 with it.
        if ((p.input_flags & kMouseEventVirtualDesk) == 0) {
          const auto rects = usable_displays_locked();
          if (!rects.empty()) area = rects.front();
        }
        target = Point{absolute_landing(p.dx, area.left, area.right - area.left),
                       absolute_landing(p.dy, area.top, area.bottom - area.top)};
      } else {
        target = Point{support::saturating_add(cursor.x, p.dx), support::saturating_add(cursor.y, p.dy)};
      }
      // The displacement is set only for the displace fault. It is added before confining, so a
      // displaced move still obeys the displays and the clip.
      target = Point{support::saturating_add(target.x, p.displacement.x), support::saturating_add(target.y, p.displacement.y)};
      ev.pt = confine_locked(target);
      break;
    }
  }
  if (p.kind == PendingInput::Kind::injected_move || p.kind == PendingInput::Kind::injected_button) {
    ev.flags |= kLlmhfInjected;
  }
}

void SimDesktop::Impl::finish_event_locked(std::uint32_t message, const MouseHookEvent& ev, bool hooked,
                                           bool swallowed) {
  if (!swallowed) {
    if (message == msg::kMouseMove) {
      // Confined again because the clip or the displays may have changed while the hook ran with
      // the lock released.
      cursor = confine_locked(ev.pt);
    } else if (const std::uint8_t bit = button_bit(message); bit != 0) {
      if (is_press(message)) {
        buttons_down = static_cast<std::uint8_t>(buttons_down | bit);
      } else {
        buttons_down = static_cast<std::uint8_t>(buttons_down & ~bit);
      }
    }
  }
  // Swallowed events are recorded too. The cursor stored is the one after the event, and events
  // delivered inside a hook call come before the event that hook was called for.
  if (recording) events.push_back(StreamEvent{message, ev, hooked, swallowed, cursor, tick_locked()});
  cv.notify_all();
}

void SimDesktop::Impl::enqueue_input_locked(const PendingInput& p) {
  // Set before any hook sees the input, so swallowed and injected events also move the last input
  // time.
  last_input_ms = tick_locked();
  if (first_live_hook_locked() == nullptr && input.empty()) {
    // Nobody hooks the mouse: the system handles the event at once.
    std::uint32_t message = 0;
    MouseHookEvent ev;
    build_event_locked(p, message, ev);
    finish_event_locked(message, ev, false, false);
    return;
  }
  // The event now waits until the thread of the newest live hook calls deliver_input, or until no
  // live hook is left and flush_unhooked_input_locked applies it.
  input.push_back(p);
  cv.notify_all();
}

void SimDesktop::Impl::flush_unhooked_input_locked() {
  // What was waiting for a hook goes on without it.
  while (!input.empty()) {
    const PendingInput p = input.front();
    input.pop_front();
    std::uint32_t message = 0;
    MouseHookEvent ev;
    build_event_locked(p, message, ev);
    finish_event_locked(message, ev, false, false);
  }
}

// Handles events in order until the queue is empty or the newest live hook belongs to another
// thread, which then has to deliver the rest. The hook is looked up afresh for each event, since
// hooks may have come or gone while m was released. The depth count is shared by all threads: with
// nine hook calls running, a further call returns false and leaves the queue as it is.
bool SimDesktop::Impl::deliver_input(std::unique_lock<std::mutex>& lock, ThreadId t) {
  bool did = false;
  // A hook call that pumps may deliver the next events inside it, as on
  // Windows; the depth bound only stops runaway recursion.
  if (delivering > 8) return false;
  while (!input.empty()) {
    HookEntry* hook = first_live_hook_locked();
    if (hook != nullptr && hook->thread != t) return did;
    const PendingInput p = input.front();
    // Removed before the hook runs, so a nested delivery goes on with the next event instead of
    // repeating this one.
    input.pop_front();
    did = true;
    std::uint32_t message = 0;
    MouseHookEvent ev;
    build_event_locked(p, message, ev);
    if (hook == nullptr) {
      finish_event_locked(message, ev, false, false);
      continue;
    }
    // The copied shared_ptr keeps the procedure alive if it unhooks itself, and the index is taken
    // now because the pointer may dangle once the lock is released.
    const auto proc = hook->proc;
    const auto index = static_cast<std::size_t>(hook - hooks.data());
    ++delivering;
    lock.unlock();
    HookCallFrame frame{this, index, t_hook_frame};
    t_hook_frame = &frame;
    LResult result = 0;
    try {
      result = (*proc)(kHookCodeAction, message, ev);
    } catch (...) {
      // A hook that throws does not swallow: the event still takes effect. Frame, lock and depth
      // are restored before the rethrow, so the caller gets its lock back held, as it passed it
      // in.
      t_hook_frame = frame.outer;
      lock.lock();
      --delivering;
      finish_event_locked(message, ev, true, false);
      throw;
    }
    t_hook_frame = frame.outer;
    lock.lock();
    --delivering;
    // A nonzero result swallows the event. Only the first hook's result is seen here, so an older
    // hook can swallow only if the newer ones return what call_next_hook gave them.
    finish_event_locked(message, ev, true, result != 0);
  }
  return did;
}

// ===== WinApi: hook =====

HookHandle SimDesktop::set_mouse_hook(MouseHookProc proc, ModuleHandle) {
  impl_->note(WinCall::set_mouse_hook);
  std::lock_guard lock(impl_->m);
  if (impl_->hook_failures > 0 || !proc) {
    if (impl_->hook_failures > 0) --impl_->hook_failures;
    impl_->set_error_locked(proc ? impl_->hook_failure_error : kErrorInvalidParameter);
    return HookHandle{};
  }
  ++impl_->hook_installs;
  const std::uintptr_t handle = impl_->next_hook++;
  // Goes in front, so it is called before the older hooks. The calling thread becomes the owner,
  // and deliver_input starts the hook only on that thread.
  impl_->hooks.insert(impl_->hooks.begin(),
                      HookEntry{handle, std::make_shared<MouseHookProc>(std::move(proc)), impl_->tid_locked(), true});
  return HookHandle{handle};
}

bool SimDesktop::unhook_mouse_hook(HookHandle hook) {
  impl_->note(WinCall::unhook_mouse_hook);
  std::lock_guard lock(impl_->m);
  auto& hooks = impl_->hooks;
  auto it = std::find_if(hooks.begin(), hooks.end(), [&](const HookEntry& h) { return h.handle == hook.value; });
  if (it == hooks.end()) {
    impl_->set_error_locked(kErrorInvalidHookHandle);
    return false;
  }
  const bool was_live = it->live;
  hooks.erase(it);
  // With the last live hook gone, input that waited for it takes effect before this call returns.
  // The notify wakes waiting threads, as the newest live hook may now belong to another one.
  if (impl_->first_live_hook_locked() == nullptr) impl_->flush_unhooked_input_locked();
  impl_->cv.notify_all();
  if (!was_live) {
    // Windows already dropped it; the handle is no longer valid.
    impl_->set_error_locked(kErrorInvalidHookHandle);
    return false;
  }
  return true;
}

LResult SimDesktop::call_next_hook(int code, std::uint32_t message, const MouseHookEvent& event) {
  impl_->note(WinCall::call_next_hook);
  HookCallFrame* frame = t_hook_frame;
  // Outside a hook call, or inside one of another simulation, there is no chain to continue.
  if (frame == nullptr || frame->impl != impl_.get()) return 0;
  std::shared_ptr<MouseHookProc> next;
  std::size_t next_index = 0;
  {
    // The lock covers only the search: the next hook may call back into the simulation, and m is
    // not recursive. That hook then runs on the calling thread, whichever thread installed it.
    std::lock_guard lock(impl_->m);
    for (std::size_t i = frame->index + 1; i < impl_->hooks.size(); ++i) {
      if (impl_->hooks[i].live) {
        next = impl_->hooks[i].proc;
        next_index = i;
        break;
      }
    }
  }
  if (!next) return 0;
  // The inner frame carries the next hook's own index, so the chain moves on from there. With
  // hooks at 0, 1 and 2 and the one at 1 dead, hook 0 reaches hook 2, and hook 2 gets 0.
  HookCallFrame inner{impl_.get(), next_index, frame};
  t_hook_frame = &inner;
  const LResult r = (*next)(code, message, event);
  t_hook_frame = frame;
  return r;
}

void SimDesktop::fail_hook_installs(int count, std::uint32_t error) {
  std::lock_guard lock(impl_->m);
  impl_->hook_failures = count;
  impl_->hook_failure_error = error;
}

void SimDesktop::remove_hooks_silently() {
  std::lock_guard lock(impl_->m);
  // The entries stay in the list marked dead, so a later unhook_mouse_hook still finds the handle,
  // erases it and reports it as invalid. No live hook is left after the loop, so the queue can be
  // flushed without a check.
  for (auto& h : impl_->hooks) h.live = false;
  impl_->flush_unhooked_input_locked();
  impl_->cv.notify_all();
}

std::size_t SimDesktop::live_hook_count() {
  std::lock_guard lock(impl_->m);
  return static_cast<std::size_t>(
      std::count_if(impl_->hooks.begin(), impl_->hooks.end(), [](const HookEntry& h) { return h.live; }));
}

std::size_t SimDesktop::hook_install_count() {
  std::lock_guard lock(impl_->m);
  return impl_->hook_installs;
}

// ===== WinApi: injection =====

std::uint32_t SimDesktop::send_input(std::span<const MouseInput> inputs) {
  impl_->note(WinCall::send_input);
  std::lock_guard lock(impl_->m);
  SendInputBehaviour b = impl_->send_behaviour;
  // A scripted behaviour replaces the standing one for a single call, even a call with no inputs.
  if (!impl_->scripted_sends.empty()) {
    b = impl_->scripted_sends.front();
    impl_->scripted_sends.pop_front();
  }
  const auto n = static_cast<std::uint32_t>(inputs.size());
  std::uint32_t inserted = n;
  std::uint32_t reported = n;
  // The first count is what enters the stream, the second what the caller is told. They differ
  // only for drop, which reports success while nothing goes in. With three inputs and a partial
  // fault of 2, both are 2: the third input is only recorded, and last_error is set.
  switch (b.fault) {
    case SendInputFault::fail:
      inserted = reported = 0;
      break;
    case SendInputFault::partial:
      inserted = reported = std::min(b.inserted, n);
      break;
    case SendInputFault::drop:
      inserted = 0;
      break;
    case SendInputFault::none:
    case SendInputFault::displace:
      break;
  }
  const ThreadId t = impl_->tid_locked();
  if (reported < n) impl_->thread_locked(t).last_error = b.error;
  const std::uint32_t stamp = impl_->event_time_locked();
  // The lock is held for the whole batch, so input from other threads cannot get between its
  // events.
  for (std::uint32_t i = 0; i < n; ++i) {
    const MouseInput& in = inputs[i];
    const bool goes_in = i < inserted;
    if (impl_->recording) impl_->sent.push_back(SentInput{in, goes_in, impl_->tick_locked(), t});
    if (!goes_in) continue;
    PendingInput p;
    p.time = in.time != 0 ? in.time : stamp;
    p.extra_info = in.extra_info;
    p.mouse_data = in.mouse_data;
    if (b.fault == SendInputFault::displace) p.displacement = b.displacement;
    // The move is queued before the buttons, so an input with both puts the press where the move
    // led.
    if ((in.flags & kMouseEventMove) != 0) {
      p.kind = PendingInput::Kind::injected_move;
      p.dx = in.dx;
      p.dy = in.dy;
      p.input_flags = in.flags;
      impl_->enqueue_input_locked(p);
    }
    const std::pair<std::uint32_t, std::uint32_t> buttons[] = {
        {kMouseEventLeftDown, msg::kLButtonDown},   {kMouseEventLeftUp, msg::kLButtonUp},
        {kMouseEventRightDown, msg::kRButtonDown},  {kMouseEventRightUp, msg::kRButtonUp},
        {kMouseEventMiddleDown, msg::kMButtonDown}, {kMouseEventMiddleUp, msg::kMButtonUp}};
    for (const auto& [flag, message] : buttons) {
      if ((in.flags & flag) == 0) continue;
      PendingInput bp = p;
      bp.kind = PendingInput::Kind::injected_button;
      bp.message = message;
      impl_->enqueue_input_locked(bp);
    }
  }
  return reported;
}

void SimDesktop::script_send_input(SendInputBehaviour behaviour, int times) {
  std::lock_guard lock(impl_->m);
  // Each copy serves one send_input call, behind those already queued; after them the standing
  // behaviour applies again. A count of 0 or less adds nothing.
  for (int i = 0; i < times; ++i) impl_->scripted_sends.push_back(behaviour);
}

void SimDesktop::set_send_input_behaviour(SendInputBehaviour behaviour) {
  std::lock_guard lock(impl_->m);
  impl_->send_behaviour = behaviour;
}

// ===== Test API: device input =====

void SimDesktop::Impl::enqueue_device_input(PendingInput p) {
  std::lock_guard lock(m);
  p.time = event_time_locked();
  enqueue_input_locked(p);
}

void SimDesktop::move_mouse(std::int32_t dx, std::int32_t dy) {
  PendingInput p;
  p.kind = PendingInput::Kind::device_relative;
  p.dx = dx;
  p.dy = dy;
  impl_->enqueue_device_input(p);
}

// Unlike place_cursor, this goes through the input stream, so a hook sees the move and can swallow
// it.
void SimDesktop::move_mouse_to(Point to) {
  PendingInput p;
  p.kind = PendingInput::Kind::device_absolute;
  p.dx = to.x;
  p.dy = to.y;
  impl_->enqueue_device_input(p);
}

void SimDesktop::press_button(MouseButton button) {
  PendingInput p;
  p.kind = PendingInput::Kind::device_button;
  p.message = button_message(button, true);
  impl_->enqueue_device_input(p);
}

void SimDesktop::release_button(MouseButton button) {
  PendingInput p;
  p.kind = PendingInput::Kind::device_button;
  p.message = button_message(button, false);
  impl_->enqueue_device_input(p);
}

void SimDesktop::click(MouseButton button) {
  // Press and release are queued under separate locks, so a hook may swallow just one of them and
  // input from another thread may come between.
  press_button(button);
  release_button(button);
}

void SimDesktop::wheel(std::int32_t delta) {
  PendingInput p;
  p.kind = PendingInput::Kind::device_wheel;
  p.message = msg::kMouseWheel;
  // The delta belongs in the high word. Casting to unsigned first keeps the shift well defined for
  // negative values: 120 gives 0x00780000 and -120 gives 0xFF880000.
  p.mouse_data = static_cast<std::uint32_t>(delta) << 16;
  impl_->enqueue_device_input(p);
}

void SimDesktop::set_key_down(std::uint32_t virtual_key, bool down) {
  std::lock_guard lock(impl_->m);
  // Keys bypass the input stream, so they reach no mouse hook and leave no StreamEvent. A code
  // beyond the table changes no key but still updates the last input time.
  if (virtual_key < impl_->keys.size()) impl_->keys[virtual_key] = down;
  impl_->last_input_ms = impl_->tick_locked();
}

void SimDesktop::type_key(std::uint32_t virtual_key) {
  set_key_down(virtual_key, true);
  set_key_down(virtual_key, false);
}

bool SimDesktop::press_altgr_chord(std::uint32_t virtual_key) {
  // AltGr shows up as left Control plus right Alt, so the chord is tried as a Control+Alt hotkey.
  // The keys go down first, so async_key_state already reports them when press_hotkey runs. Both
  // modifiers stay down until release_altgr.
  set_key_down(kVkLControl, true);
  set_key_down(kVkRMenu, true);
  set_key_down(virtual_key, true);
  const bool fired = press_hotkey(kModControl | kModAlt, virtual_key);
  set_key_down(virtual_key, false);
  return fired;
}

void SimDesktop::release_altgr() {
  set_key_down(kVkRMenu, false);
  set_key_down(kVkLControl, false);
}

Point SimDesktop::cursor() {
  std::lock_guard lock(impl_->m);
  // The true position in physical pixels, without the scaling and the simulated failure of
  // cursor_pos.
  return impl_->cursor;
}

void SimDesktop::place_cursor(Point p) {
  std::lock_guard lock(impl_->m);
  impl_->cursor = impl_->confine_locked(p);
}

std::size_t SimDesktop::pending_input() {
  std::lock_guard lock(impl_->m);
  // An event whose hook is still running has already left the queue and is not counted.
  return impl_->input.size();
}

std::vector<StreamEvent> SimDesktop::events() {
  std::lock_guard lock(impl_->m);
  return impl_->events;
}

std::vector<SentInput> SimDesktop::sent_inputs() {
  std::lock_guard lock(impl_->m);
  return impl_->sent;
}

void SimDesktop::clear_records() {
  std::lock_guard lock(impl_->m);
  impl_->events.clear();
  impl_->sent.clear();
}

void SimDesktop::set_recording(bool on) {
  std::lock_guard lock(impl_->m);
  impl_->recording = on;
}

void SimDesktop::set_last_input_tick(std::optional<std::uint32_t> tick) {
  std::lock_guard lock(impl_->m);
  impl_->last_input_override = tick;
}

void SimDesktop::fail_last_input_info(bool fail) {
  std::lock_guard lock(impl_->m);
  impl_->fail_last_input = fail;
}

// ===== WinApi: keys, cursor, clip =====

std::uint16_t SimDesktop::async_key_state(std::uint32_t virtual_key) {
  impl_->note(WinCall::async_key_state);
  std::lock_guard lock(impl_->m);
  const auto& k = impl_->keys;
  bool down = virtual_key < k.size() && k[virtual_key];
  // The generic codes answer for either key of the pair.
  if (virtual_key == kVkControl) down = down || k[kVkLControl] || k[kVkRControl];
  if (virtual_key == kVkMenu) down = down || k[kVkLMenu] || k[kVkRMenu];
  // Only the high bit, which means the key is down now; the low bit is never set.
  return down ? 0x8000 : 0;
}

std::optional<Point> SimDesktop::cursor_pos() {
  impl_->note(WinCall::cursor_pos);
  std::lock_guard lock(impl_->m);
  if (impl_->fail_cursor) {
    impl_->set_error_locked(kErrorAccessDenied);
    return std::nullopt;
  }
  return impl_->seen_by_locked(impl_->tid_locked(), impl_->cursor);
}

bool SimDesktop::set_cursor_pos(Point p) {
  impl_->note(WinCall::set_cursor_pos);
  std::lock_guard lock(impl_->m);
  impl_->cursor = impl_->confine_locked(p);
  return true;
}

std::optional<Rect> SimDesktop::clip_cursor_rect() {
  impl_->note(WinCall::clip_cursor_rect);
  std::lock_guard lock(impl_->m);
  if (impl_->fail_clip_rect) {
    impl_->set_error_locked(kErrorAccessDenied);
    return std::nullopt;
  }
  // In the coordinates the virtual-screen metrics report: a virtualized
  // process reads even an unconfined cursor's clip (the whole screen) in
  // its own, smaller or larger, numbers.
  return impl_->in_reported_locked(impl_->clip ? *impl_->clip : impl_->bounds_locked());
}

bool SimDesktop::clip_cursor(std::optional<Rect> rect) {
  impl_->note(WinCall::clip_cursor);
  // set_clip takes m itself, so taking the lock here as well would deadlock.
  set_clip(rect);
  return true;
}

void SimDesktop::set_clip(std::optional<Rect> rect) {
  std::lock_guard lock(impl_->m);
  if (!rect) {
    impl_->clip.reset();
    return;
  }
  // Windows keeps the clip within the virtual screen.
  const Rect b = impl_->bounds_locked();
  Rect r{std::max(rect->left, b.left), std::max(rect->top, b.top), std::min(rect->right, b.right),
         std::min(rect->bottom, b.bottom)};
  // A rectangle without width or height is widened to one pixel: left and right both at 500 become
  // 500 and 501.
  if (r.right <= r.left) r.right = r.left + 1;
  if (r.bottom <= r.top) r.bottom = r.top + 1;
  impl_->clip = r;
  // The clip acts on a resting cursor at once, without waiting for the next move and without an
  // event.
  impl_->cursor = impl_->confine_locked(impl_->cursor);
}

void SimDesktop::fail_cursor_pos(bool fail) {
  std::lock_guard lock(impl_->m);
  impl_->fail_cursor = fail;
}

void SimDesktop::fail_clip_cursor_rect(bool fail) {
  std::lock_guard lock(impl_->m);
  impl_->fail_clip_rect = fail;
}

std::optional<std::uint32_t> SimDesktop::last_input_tick() {
  impl_->note(WinCall::last_input_tick);
  std::lock_guard lock(impl_->m);
  if (impl_->fail_last_input) return std::nullopt;
  if (impl_->last_input_override) return impl_->last_input_override;
  // Uses the same offset and 32-bit wrap as event_time_locked, so the result can be compared with
  // the times of device events.
  return static_cast<std::uint32_t>(impl_->last_input_ms) + impl_->event_time_offset;
}

// ===== WinApi: displays =====

std::optional<DisplayDevice> SimDesktop::display_device(std::uint32_t index) {
  impl_->note(WinCall::display_device);
  std::lock_guard lock(impl_->m);
  if (index >= impl_->displays.size()) return std::nullopt;
  DisplayDevice d;
  // The index counts from 0 and the names from 1, so index 0 is DISPLAY1. display_mode builds its
  // names the same way, and the two must stay in step. Detached displays are listed too, since
  // skipping them would shift the numbering.
  d.name = to_utf16("\\\\.\\DISPLAY" + std::to_string(index + 1));
  d.attached_to_desktop = impl_->displays[index].attached;
  return d;
}

std::optional<DisplayMode> SimDesktop::display_mode(std::u16string_view device_name) {
  impl_->note(WinCall::display_mode);
  std::lock_guard lock(impl_->m);
  for (std::size_t i = 0; i < impl_->displays.size(); ++i) {
    if (to_utf16("\\\\.\\DISPLAY" + std::to_string(i + 1)) != device_name) continue;
    const auto& d = impl_->displays[i];
    if (!d.mode_readable) return std::nullopt;
    return DisplayMode{d.x, d.y, d.width, d.height};
  }
  return std::nullopt;
}

int SimDesktop::system_metric(int index) {
  impl_->note(WinCall::system_metric);
  std::lock_guard lock(impl_->m);
  const Rect r = impl_->reported_screen_locked();
  switch (index) {
    case kSmXVirtualScreen:
      return r.left;
    case kSmYVirtualScreen:
      return r.top;
    case kSmCxVirtualScreen:
      return r.right - r.left;
    case kSmCyVirtualScreen:
      return r.bottom - r.top;
    case kSmCxScreen:
    case kSmCyScreen: {
      // The primary screen is the first usable display in its true size, even when another virtual
      // screen is reported; the reported one serves only when no display is usable.
      const auto rects = impl_->usable_displays_locked();
      const Rect p = rects.empty() ? r : rects.front();
      return index == kSmCxScreen ? p.right - p.left : p.bottom - p.top;
    }
    default:
      return 0;
  }
}

bool SimDesktop::set_dpi_awareness_per_monitor_v2() {
  impl_->note(WinCall::set_dpi_awareness_per_monitor_v2);
  std::lock_guard lock(impl_->m);
  // The process's awareness is set once, before its first window: after the
  // manifest, an earlier call or a window, the call is refused.
  if (impl_->fail_dpi || impl_->process_awareness || !impl_->windows.empty()) {
    impl_->set_error_locked(kErrorAccessDenied);
    return false;
  }
  impl_->process_awareness = SimDpiAwareness::per_monitor_v2;
  return true;
}

bool SimDesktop::set_thread_dpi_awareness_per_monitor_v2() {
  impl_->note(WinCall::set_thread_dpi_awareness_per_monitor_v2);
  std::lock_guard lock(impl_->m);
  if (impl_->fail_dpi) {
    impl_->set_error_locked(kErrorInvalidParameter);
    return false;
  }
  // Marks this thread only. Unlike the process-wide call, it may be repeated and still works once
  // windows exist.
  impl_->thread_locked(impl_->tid_locked()).per_monitor_v2 = true;
  return true;
}

bool SimDesktop::thread_is_per_monitor_aware() {
  impl_->note(WinCall::thread_is_per_monitor_aware);
  std::lock_guard lock(impl_->m);
  return impl_->per_monitor_v2_locked(impl_->tid_locked());
}

bool SimDesktop::Impl::per_monitor_v2_locked(ThreadId t) {
  // An unset process awareness compares unequal and so counts as unaware. thread_locked inserts a
  // default entry for an id it has not met, so this method cannot be const.
  return thread_locked(t).per_monitor_v2 || process_awareness == SimDpiAwareness::per_monitor_v2;
}

Point SimDesktop::Impl::seen_by_locked(ThreadId t, Point physical) {
  if (dpi_scale_percent == 100 || per_monitor_v2_locked(t)) return physical;
  // Windows scales what such a thread reads into logical pixels.
  const double f = 100.0 / static_cast<double>(dpi_scale_percent);
  // At 150 percent a physical 300 reads as 200, and 100 reads as 67 after rounding to the nearest
  // pixel.
  return Point{static_cast<std::int32_t>(std::lround(physical.x * f)),
               static_cast<std::int32_t>(std::lround(physical.y * f))};
}

void SimDesktop::set_displays(std::vector<SimDisplay> displays) {
  std::lock_guard lock(impl_->m);
  impl_->displays = std::move(displays);
  // The display under the cursor may be gone, so the cursor is confined anew. No message is sent;
  // change_displays is the call that also broadcasts.
  impl_->cursor = impl_->confine_locked(impl_->cursor);
}

void SimDesktop::set_reported_virtual_screen(std::optional<Rect> rect) {
  std::lock_guard lock(impl_->m);
  impl_->reported = rect;
}

void SimDesktop::change_displays(std::vector<SimDisplay> displays) {
  std::lock_guard lock(impl_->m);
  impl_->displays = std::move(displays);
  impl_->cursor = impl_->confine_locked(impl_->cursor);
  // Width goes in the low word and height in the high word, so 1920 by 1080 gives 0x04380780. The
  // broadcast follows the update under the same lock, so a thread that handles the message reads
  // the new layout.
  const Rect b = impl_->bounds_locked();
  const auto lparam = static_cast<LParam>((static_cast<std::uint32_t>(b.bottom - b.top) << 16) |
                                          (static_cast<std::uint32_t>(b.right - b.left) & 0xFFFF));
  impl_->broadcast_locked(msg::kDisplayChange, 32, lparam);
}

void SimDesktop::fail_dpi_awareness(bool fail) {
  std::lock_guard lock(impl_->m);
  // Makes both the process and the thread call fail, each with its own error code.
  impl_->fail_dpi = fail;
}

}  // namespace calmhand::host::sim
