// The simulated desktop's core: threads, clocks, messages, timers, settling
// and the strict mode. Input lives in sim_input.cpp, the shell (windows,
// tray, menus, hotkeys, dialogs) in sim_shell.cpp.

#include <chrono>
#include <stdexcept>

#include "sim_impl.hpp"

namespace calmhand::host::sim {

namespace {
// How many rounds settle() tries before it throws. A round in which nothing happens ends settling
// sooner, so this is reached only when each round keeps reporting work, e.g. a settle step that
// returns true every time.
constexpr int kSettleLimit = 100000;
}

// The constructing thread becomes the driver: its get_message moves virtual time to the next
// timer, while that of other threads blocks on the condition variable.
SimDesktop::Impl::Impl(SimOptions o)
    : driver(std::this_thread::get_id()),
      perf_frequency(o.performance_frequency),
      start_tick_ms(o.start_tick_ms),
      unix_ms_at_zero(o.start_unix_ms),
      cursor(o.cursor),
      displays(std::move(o.displays)),
      recording(o.record_events) {
  // A scale of 0 is read as 100, since the scale serves as a divisor for logical cursor positions.
  dpi_scale_percent = o.dpi_scale_percent == 0 ? 100 : o.dpi_scale_percent;
  process_awareness = o.manifest_awareness;
  last_input_ms = start_tick_ms;
  // Needs the displays, which the initializer list has already set; a start position off the
  // displays is pulled onto them.
  cursor = confine_locked(cursor);
}

// Gives the calling thread its simulated id, making one on the first call that needs it. The
// caller holds the mutex.
ThreadId SimDesktop::Impl::tid_locked() {
  const auto self = std::this_thread::get_id();
  auto it = thread_ids.find(self);
  if (it != thread_ids.end()) return it->second;
  const ThreadId id = next_thread_id++;
  thread_ids.emplace(self, id);
  // The bare index creates the thread's state. post_thread_message looks a thread up here, so a
  // thread can be posted to only once it has an entry.
  threads[id];
  return id;
}

// Counts a platform call and, in strict mode, records it if the host's loop state is held. It
// takes the mutex itself, so callers run it before they lock.
void SimDesktop::Impl::note(WinCall call) {
  counts[static_cast<std::size_t>(call)].fetch_add(1, std::memory_order_relaxed);
  // Skips the mutex when no probe is set. The acquire pairs with the release store in
  // set_loop_state_probe.
  if (!probe_set.load(std::memory_order_acquire)) return;
  std::shared_ptr<std::function<bool()>> p;
  {
    std::lock_guard lock(m);
    p = probe;
  }
  // The probe runs without the mutex, so it may take the host's own locks. The shared pointer
  // copied above keeps it alive if another thread replaces it meanwhile.
  if (!p || !*p || !(*p)()) return;
  std::lock_guard lock(m);
  held_calls.push_back(CallRecord{call, tid_locked(), call_can_pump(call)});
}

// Delivers what arrives without being retrieved as a message: sent messages first, then input.
bool SimDesktop::Impl::pump_incoming(std::unique_lock<std::mutex>& lock, ThreadId t) {
  bool did = deliver_sent(lock, t);
  // The call stands before "|| did" so that input is delivered even when a sent message already
  // was; the other order would skip it.
  did = deliver_input(lock, t) || did;
  return did;
}

// Runs the window procedures of all messages sent to this thread, including those that arrive
// while it runs. The lock is held on entry and on return but released around each procedure.
bool SimDesktop::Impl::deliver_sent(std::unique_lock<std::mutex>& lock, ThreadId t) {
  bool did = false;
  for (;;) {
    // Looked up again in each round, because the procedure of the last round ran unlocked and may
    // have changed the state.
    auto& q = thread_locked(t).sent;
    if (q.empty()) return did;
    const SentMessage sm = q.front();
    // Taken off the queue before the procedure runs, so a nested retrieval inside that procedure
    // cannot deliver it a second time.
    q.pop_front();
    ThreadId owner = 0;
    auto proc = window_proc_locked(sm.window, owner);
    did = true;
    // The window may have been destroyed after the message was queued; the message is then
    // dropped, yet still counts as something done.
    if (!proc || !*proc) continue;
    lock.unlock();
    (*proc)(sm.window, sm.message, sm.wparam, sm.lparam);
    lock.lock();
  }
}

// Returns shared ownership so that the procedure can be called after unlocking even if its window
// goes away. For an unknown window the result is null and `owner` is left as it was.
std::shared_ptr<WindowProc> SimDesktop::Impl::window_proc_locked(WindowHandle w, ThreadId& owner) {
  auto it = windows.find(w.value);
  if (it == windows.end()) return nullptr;
  owner = it->second.thread;
  return it->second.proc;
}

// Must agree with take_message_locked on what can be returned, without consuming anything. Sent
// messages are left out: they are delivered during a retrieval but do not make it return.
bool SimDesktop::Impl::retrievable_locked(ThreadId t) {
  if (fail_next_get) return true;
  auto& ts = thread_locked(t);
  if (!ts.posted.empty() || ts.quit) return true;
  for (const auto& [id, timer] : timers) {
    if (timer.thread == t && timer.ready) return true;
  }
  for (const auto& [key, timer] : window_timers) {
    if (timer.thread == t && timer.ready) return true;
  }
  return false;
}

// Picks the next message in the order posted, quit, thread timers, window timers. Returns 1 for a
// message, 0 for quit, -1 for a scripted failure and 2 for nothing. With `remove` false everything
// stays in place, the failure included.
int SimDesktop::Impl::take_message_locked(ThreadId t, Message& out, bool remove) {
  if (fail_next_get) {
    if (remove) fail_next_get = false;
    thread_locked(t).last_error = kErrorInvalidParameter;
    return -1;
  }
  auto& ts = thread_locked(t);
  const Point pt = cursor;
  const std::uint32_t time = event_time_locked();
  if (!ts.posted.empty()) {
    out = ts.posted.front();
    // Time and position are those of the retrieval, not of the posting.
    out.time = time;
    out.pt = pt;
    if (remove) ts.posted.pop_front();
    return out.message == msg::kQuit ? 0 : 1;
  }
  // Quit is a flag, not a queue entry, so it shows only once the posted messages are used up, even
  // those posted after it.
  if (ts.quit) {
    out = Message{};
    out.message = msg::kQuit;
    out.wparam = static_cast<WParam>(ts.quit_code);
    out.time = time;
    out.pt = pt;
    if (remove) ts.quit = false;
    return 0;
  }
  // Timers come last and in identifier order; an expiry is one message
  // however many periods passed.
  for (auto& [id, timer] : timers) {
    if (timer.thread != t || !timer.ready) continue;
    out = Message{};
    out.message = msg::kTimer;
    out.wparam = id;
    out.time = time;
    out.pt = pt;
    if (remove) timer.ready = false;
    return 1;
  }
  for (auto& [key, timer] : window_timers) {
    if (timer.thread != t || !timer.ready) continue;
    out = Message{};
    out.window = timer.window;
    out.message = msg::kTimer;
    // The key is the pair of window and identifier; the message carries the identifier alone.
    out.wparam = key.second;
    out.time = time;
    out.pt = pt;
    if (remove) timer.ready = false;
    return 1;
  }
  return 2;
}

// Marks each expired timer ready once and moves its due time past the clock. With a period of
// 10,000 us, due at 10,000 and the clock at 35,000, the timer gets one expiry and is next due at
// 40,000. The period must not be 0 or the loop would not end; both timer setters enforce at least
// 10 ms.
void SimDesktop::Impl::fire_timers_locked() {
  const auto fire = [this](TimerEntry& timer) {
    if (timer.next_due_us > now_us) return;
    timer.ready = true;
    while (timer.next_due_us <= now_us) timer.next_due_us += timer.period_us;
  };
  for (auto& [id, timer] : timers) fire(timer);
  for (auto& [key, timer] : window_timers) fire(timer);
}

// The earliest expiry, or none without timers. get_message asks for its own thread's timers,
// advance_us for those of all threads.
std::optional<std::uint64_t> SimDesktop::Impl::next_due_locked(std::optional<ThreadId> only) const {
  std::optional<std::uint64_t> due;
  const auto consider = [&](const TimerEntry& timer) {
    if (only && timer.thread != *only) return;
    if (!due || timer.next_due_us < *due) due = timer.next_due_us;
  };
  for (const auto& [id, timer] : timers) consider(timer);
  for (const auto& [key, timer] : window_timers) consider(timer);
  return due;
}

// Queues the message instead of calling the procedures, since each window belongs to a thread that
// must run its own. Message-only windows get no broadcasts.
void SimDesktop::Impl::broadcast_locked(std::uint32_t message, WParam wparam, LParam lparam) {
  for (const auto& [handle, window] : windows) {
    if (window.message_only) continue;
    thread_locked(window.thread).sent.push_back(SentMessage{WindowHandle{handle}, message, wparam, lparam});
  }
  cv.notify_all();
}

// Runs each step once without the lock held. The list is read again by index before each step,
// because a step may add or remove steps; the shared pointer keeps a step alive that removes
// itself.
bool SimDesktop::Impl::run_steps(bool include_pump_steps) {
  bool did = false;
  for (std::size_t i = 0;; ++i) {
    std::shared_ptr<std::function<bool()>> fn;
    {
      std::lock_guard lock(m);
      if (i >= steps.size()) break;
      // get_message leaves pump steps out, since they would retrieve messages from inside a
      // retrieval.
      if (steps[i].pump && !include_pump_steps) continue;
      fn = steps[i].fn;
    }
    if (fn && *fn && (*fn)()) did = true;
  }
  return did;
}

// ===== construction =====

SimDesktop::SimDesktop(SimOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}
// Defined here because destroying the unique_ptr needs the complete Impl, which the public header
// only declares.
SimDesktop::~SimDesktop() = default;

// ===== threads and errors =====

ThreadId SimDesktop::current_thread_id() {
  impl_->note(WinCall::current_thread_id);
  std::lock_guard lock(impl_->m);
  return impl_->tid_locked();
}

ThreadId SimDesktop::thread_id_of_caller() {
  std::lock_guard lock(impl_->m);
  return impl_->tid_locked();
}

std::uint32_t SimDesktop::last_error() {
  impl_->note(WinCall::last_error);
  std::lock_guard lock(impl_->m);
  return impl_->thread_locked(impl_->tid_locked()).last_error;
}

bool SimDesktop::set_thread_priority(int priority) {
  impl_->note(WinCall::set_thread_priority);
  std::lock_guard lock(impl_->m);
  if (impl_->fail_priority) {
    impl_->set_error_locked(kErrorAccessDenied);
    return false;
  }
  impl_->thread_locked(impl_->tid_locked()).priority = priority;
  return true;
}

bool SimDesktop::set_thread_description(std::u16string_view name) {
  impl_->note(WinCall::set_thread_description);
  std::lock_guard lock(impl_->m);
  impl_->thread_locked(impl_->tid_locked()).description = std::u16string(name);
  return true;
}

int SimDesktop::thread_priority(ThreadId thread) {
  std::lock_guard lock(impl_->m);
  return impl_->thread_locked(thread).priority;
}

void SimDesktop::fail_thread_priority(bool fail) {
  std::lock_guard lock(impl_->m);
  impl_->fail_priority = fail;
}

std::u16string SimDesktop::thread_description(ThreadId thread) {
  std::lock_guard lock(impl_->m);
  return impl_->thread_locked(thread).description;
}

// ===== clocks =====

std::optional<std::int64_t> SimDesktop::performance_frequency() {
  impl_->note(WinCall::performance_frequency);
  std::lock_guard lock(impl_->m);
  if (impl_->perf_frequency <= 0) return std::nullopt;
  return impl_->perf_frequency;
}

std::int64_t SimDesktop::performance_counter() {
  impl_->note(WinCall::performance_counter);
  std::lock_guard lock(impl_->m);
  if (impl_->perf_frequency <= 0) return 0;
  const auto f = static_cast<std::uint64_t>(impl_->perf_frequency);
  // Seconds and remainder are scaled apart to keep the product within 64 bits; now_us times
  // 10,000,000 would overflow after about 21 days. At 2,500,000 us and that frequency: 2 *
  // 10,000,000 + 500,000 * 10,000,000 / 1,000,000 = 25,000,000.
  const std::uint64_t s = impl_->now_us / 1'000'000;
  const std::uint64_t rest = impl_->now_us % 1'000'000;
  return static_cast<std::int64_t>(s * f + rest * f / 1'000'000);
}

std::uint64_t SimDesktop::tick_count64() {
  impl_->note(WinCall::tick_count64);
  std::lock_guard lock(impl_->m);
  return impl_->tick_locked();
}

std::uint64_t SimDesktop::system_time_file_time() {
  impl_->note(WinCall::system_time_file_time);
  std::lock_guard lock(impl_->m);
  // 100 ns units since 1601; microsecond resolution is enough here.
  const std::int64_t unix_us = impl_->unix_ms_at_zero * 1000 + static_cast<std::int64_t>(impl_->now_us);
  // Signed arithmetic, so that times before 1970 subtract from the epoch offset; anything before
  // 1601 is clamped to 0 below.
  const std::int64_t ft = static_cast<std::int64_t>(kFileTimeUnixEpoch) + unix_us * 10;
  return ft < 0 ? 0 : static_cast<std::uint64_t>(ft);
}

std::uint64_t SimDesktop::now_us() const {
  std::lock_guard lock(impl_->m);
  return impl_->now_us;
}

void SimDesktop::set_performance_frequency(std::int64_t frequency) {
  std::lock_guard lock(impl_->m);
  impl_->perf_frequency = frequency;
}

void SimDesktop::set_event_time_offset(std::uint32_t offset) {
  std::lock_guard lock(impl_->m);
  impl_->event_time_offset = offset;
}

void SimDesktop::set_system_time_unix_ms(std::int64_t unix_ms) {
  std::lock_guard lock(impl_->m);
  // Stores the time that belongs to virtual time zero, so the clock reads `unix_ms` now and runs
  // on from there. Setting 100,000 at 5,000,000 us stores 95,000; at 6,000,000 us the clock reads
  // 101,000.
  impl_->unix_ms_at_zero = unix_ms - static_cast<std::int64_t>(impl_->now_us / 1000);
}

// ===== messages =====

bool SimDesktop::post_thread_message(ThreadId thread, std::uint32_t message, WParam wparam, LParam lparam) {
  impl_->note(WinCall::post_thread_message);
  std::lock_guard lock(impl_->m);
  auto it = impl_->threads.find(thread);
  if (thread == 0 || it == impl_->threads.end()) {
    impl_->set_error_locked(1444);  // invalid thread id
    return false;
  }
  Message msg_out;
  msg_out.message = message;
  msg_out.wparam = wparam;
  msg_out.lparam = lparam;
  it->second.posted.push_back(msg_out);
  // All waiters share one condition variable, so all are woken and each checks whether the news is
  // for it.
  impl_->cv.notify_all();
  return true;
}

bool SimDesktop::post_message(WindowHandle window, std::uint32_t message, WParam wparam, LParam lparam) {
  impl_->note(WinCall::post_message);
  std::lock_guard lock(impl_->m);
  auto it = impl_->windows.find(window.value);
  if (it == impl_->windows.end()) {
    impl_->set_error_locked(1400);  // invalid window handle
    return false;
  }
  Message msg_out;
  msg_out.window = window;
  msg_out.message = message;
  msg_out.wparam = wparam;
  msg_out.lparam = lparam;
  // Goes to the thread that owns the window, whichever thread posts.
  impl_->thread_locked(it->second.thread).posted.push_back(msg_out);
  impl_->cv.notify_all();
  return true;
}

void SimDesktop::post_quit_message(int exit_code) {
  impl_->note(WinCall::post_quit_message);
  std::lock_guard lock(impl_->m);
  auto& ts = impl_->thread_locked(impl_->tid_locked());
  // A second call before the quit is retrieved only replaces the exit code; one quit message
  // results.
  ts.quit = true;
  ts.quit_code = exit_code;
  impl_->cv.notify_all();
}

int SimDesktop::get_message(Message& out) {
  impl_->note(WinCall::get_message);
  std::unique_lock lock(impl_->m);
  const ThreadId t = impl_->tid_locked();
  const bool driving = std::this_thread::get_id() == impl_->driver;
  for (;;) {
    // Comes before each look at the queue, as hook calls and sent messages may post the very
    // message being waited for.
    impl_->pump_incoming(lock, t);
    const int r = impl_->take_message_locked(t, out, true);
    if (r != 2) return r;
    if (driving) {
      // The driving thread never blocks: let the other steps (the injector)
      // run, then wait in virtual time for this thread's next timer.
      if (!impl_->running_steps) {
        // Keeps a get_message called from within a step from running the steps again.
        impl_->running_steps = true;
        lock.unlock();
        const bool did = impl_->run_steps(false);
        lock.lock();
        impl_->running_steps = false;
        // The steps may have produced input or messages, which must be handled before virtual time
        // moves.
        if (did) continue;
      }
      // Input for this thread's own hook is delivered at the current time, before any jump to a
      // timer.
      if (!impl_->input.empty() && impl_->first_live_hook_locked() &&
          impl_->first_live_hook_locked()->thread == t) {
        continue;
      }
      const auto due = impl_->next_due_locked(t);
      if (!due) throw WouldBlockForever();
      // Jumps straight to the expiry; the maximum keeps the clock from running backwards.
      impl_->now_us = std::max(impl_->now_us, *due);
      impl_->fire_timers_locked();
      continue;
    }
    impl_->cv.wait(lock, [&] {
      auto* hook = impl_->first_live_hook_locked();
      // Without a live hook any thread may apply the input; with one, only the hook's thread may.
      const bool input_for_me = !impl_->input.empty() && (hook == nullptr || hook->thread == t);
      return input_for_me || !impl_->thread_locked(t).sent.empty() || impl_->retrievable_locked(t);
    });
  }
}

// Delivers pending input and sent messages like get_message, but neither runs steps nor moves
// time. Quit counts as a message; a scripted failure gives false, just like an empty queue.
bool SimDesktop::peek_message(Message& out, bool remove) {
  impl_->note(WinCall::peek_message);
  std::unique_lock lock(impl_->m);
  const ThreadId t = impl_->tid_locked();
  impl_->pump_incoming(lock, t);
  const int r = impl_->take_message_locked(t, out, remove);
  return r == 1 || r == 0;
}

bool SimDesktop::translate_message(const Message&) {
  impl_->note(WinCall::translate_message);
  return false;
}

LResult SimDesktop::dispatch_message(const Message& message) {
  impl_->note(WinCall::dispatch_message);
  std::shared_ptr<WindowProc> proc;
  {
    std::lock_guard lock(impl_->m);
    ThreadId owner = 0;
    proc = impl_->window_proc_locked(message.window, owner);
  }
  if (!proc) return 0;
  if (!*proc) return 0;
  // Called on the dispatching thread without the lock, so the procedure can call the desktop
  // again.
  return (*proc)(message.window, message.message, message.wparam, message.lparam);
}

LResult SimDesktop::send_message(WindowHandle window, std::uint32_t message, WParam wparam, LParam lparam) {
  impl_->note(WinCall::send_message);
  std::unique_lock lock(impl_->m);
  const ThreadId t = impl_->tid_locked();
  ThreadId owner = 0;
  auto proc = impl_->window_proc_locked(window, owner);
  if (!proc) {
    impl_->set_error_locked(1400);
    return 0;
  }
  if (owner != t) {
    // Another thread's window: the message waits for that thread's next
    // retrieval; the simulation does not block the sender for the answer.
    impl_->thread_locked(owner).sent.push_back(SentMessage{window, message, wparam, lparam});
    impl_->cv.notify_all();
    return 0;
  }
  // Sending to an own window also delivers what is pending, so hook calls can happen inside this
  // call. The procedure fetched above stays callable even if that destroys the window.
  impl_->pump_incoming(lock, t);
  lock.unlock();
  return *proc ? (*proc)(window, message, wparam, lparam) : 0;
}

// ===== timers =====

TimerId SimDesktop::set_timer(std::uint32_t elapse_ms) {
  impl_->note(WinCall::set_timer);
  std::lock_guard lock(impl_->m);
  TimerId id = 0;
  // Each call uses up one scripted identifier, window timers included; a scripted 0 is a failed
  // call.
  if (!impl_->scripted_timer_ids.empty()) {
    id = impl_->scripted_timer_ids.front();
    impl_->scripted_timer_ids.pop_front();
    if (id == 0) {
      impl_->set_error_locked(kErrorNotEnoughMemory);
      return 0;
    }
  } else {
    id = impl_->next_timer++;
  }
  // Shorter periods are raised to 10 ms: 1 gives 10,000 us, 15 gives 15,000 us.
  const std::uint64_t period = std::max<std::uint64_t>(elapse_ms, 10) * 1000;  // USER_TIMER_MINIMUM
  impl_->timers[id] = TimerEntry{impl_->tid_locked(), period, impl_->now_us + period, false};
  return id;
}

bool SimDesktop::kill_timer(TimerId timer) {
  impl_->note(WinCall::kill_timer);
  std::lock_guard lock(impl_->m);
  if (impl_->timers.erase(timer) == 0) {
    impl_->set_error_locked(kErrorInvalidParameter);
    return false;
  }
  return true;
}

TimerId SimDesktop::set_window_timer(WindowHandle window, TimerId id, std::uint32_t elapse_ms) {
  impl_->note(WinCall::set_window_timer);
  std::lock_guard lock(impl_->m);
  auto w = impl_->windows.find(window.value);
  if (w == impl_->windows.end()) {
    impl_->set_error_locked(1400);  // invalid window handle
    return 0;
  }
  // A scripted answer stands for what the system returned.
  TimerId returned = id;
  if (!impl_->scripted_timer_ids.empty()) {
    returned = impl_->scripted_timer_ids.front();
    impl_->scripted_timer_ids.pop_front();
    if (returned == 0) {
      impl_->set_error_locked(kErrorNotEnoughMemory);
      return 0;
    }
  }
  const std::uint64_t period = std::max<std::uint64_t>(elapse_ms, 10) * 1000;  // USER_TIMER_MINIMUM
  // Kept under the identifier asked for, even if a scripted one is returned, so kill_window_timer
  // and the timer message go by the former. Setting the same pair again restarts the timer.
  impl_->window_timers[{window.value, id}] =
      TimerEntry{w->second.thread, period, impl_->now_us + period, false, window};
  return returned;
}

bool SimDesktop::kill_window_timer(WindowHandle window, TimerId id) {
  impl_->note(WinCall::kill_window_timer);
  std::lock_guard lock(impl_->m);
  if (impl_->window_timers.erase({window.value, id}) == 0) {
    impl_->set_error_locked(kErrorInvalidParameter);
    return false;
  }
  return true;
}

void SimDesktop::script_timer_ids(std::vector<TimerId> ids) {
  std::lock_guard lock(impl_->m);
  impl_->scripted_timer_ids.assign(ids.begin(), ids.end());
}

std::size_t SimDesktop::timer_count() {
  std::lock_guard lock(impl_->m);
  return impl_->timers.size() + impl_->window_timers.size();
}

void SimDesktop::fail_next_get_message() {
  std::lock_guard lock(impl_->m);
  impl_->fail_next_get = true;
  // A pending failure counts as retrievable, so threads blocked in get_message wake; the first to
  // take it clears it.
  impl_->cv.notify_all();
}

// ===== settling and time =====

bool SimDesktop::settle() {
  ThreadId t = 0;
  {
    std::unique_lock lock(impl_->m);
    t = impl_->tid_locked();
    // Input for a hook owned by another (real) thread: wait for that thread.
    impl_->cv.wait_for(lock, std::chrono::seconds(1), [&] {
      auto* hook = impl_->first_live_hook_locked();
      // No wait is needed without a hook or when the caller owns it, since the loop below delivers
      // that input. The wait's outcome is not checked: after a second settling goes on regardless.
      return (impl_->input.empty() && impl_->delivering == 0) || hook == nullptr || hook->thread == t;
    });
  }
  bool any = false;
  for (int i = 0; i < kSettleLimit; ++i) {
    bool did = false;
    {
      std::unique_lock lock(impl_->m);
      did = impl_->pump_incoming(lock, t);
      // Stops a pump step's get_message from running the steps a second time.
      impl_->running_steps = true;
    }
    // The steps run first in the expression, so delivered input does not skip them.
    did = impl_->run_steps(true) || did;
    {
      std::lock_guard lock(impl_->m);
      impl_->running_steps = false;
    }
    // Only a whole round without any work ends settling, since one step's work may give an earlier
    // step more to do.
    if (!did) return any;
    any = true;
  }
  throw std::runtime_error("simulated desktop did not settle");
}

void SimDesktop::advance_us(std::uint64_t us) {
  std::uint64_t target = 0;
  {
    std::lock_guard lock(impl_->m);
    // Fixed once at the start, so that time moved by a get_message during settling counts towards
    // the advance.
    target = impl_->now_us + us;
  }
  for (;;) {
    {
      std::lock_guard lock(impl_->m);
      const auto due = impl_->next_due_locked(std::nullopt);
      // An expiry exactly at the target still takes the path below. With a 10 ms timer set at 0,
      // advancing 25 ms stops at 10,000 and 20,000 us, then goes to 25,000.
      if (!due || *due > target) {
        impl_->now_us = std::max(impl_->now_us, target);
        impl_->fire_timers_locked();
        impl_->cv.notify_all();
        break;
      }
      impl_->now_us = std::max(impl_->now_us, *due);
      impl_->fire_timers_locked();
      impl_->cv.notify_all();
    }
    // The host handles each expiry at its own time; without this, several expiries would merge
    // into one message.
    settle();
  }
  settle();
}

int SimDesktop::add_settle_step(std::function<bool()> step) {
  std::lock_guard lock(impl_->m);
  const int token = impl_->next_step_token++;
  impl_->steps.push_back(StepEntry{token, false, std::make_shared<std::function<bool()>>(std::move(step))});
  return token;
}

int SimDesktop::add_pump_step(ThreadId thread, std::function<void()> pump_one) {
  auto step = [this, thread, pump = std::move(pump_one)]() {
    // With a message waiting, get_message inside `pump_one` returns at once instead of moving
    // virtual time to a timer.
    if (!has_retrievable_message(thread)) return false;
    pump();
    return true;
  };
  std::lock_guard lock(impl_->m);
  const int token = impl_->next_step_token++;
  impl_->steps.push_back(StepEntry{token, true, std::make_shared<std::function<bool()>>(std::move(step))});
  return token;
}

void SimDesktop::remove_settle_step(int token) {
  std::lock_guard lock(impl_->m);
  // Removing a step that is running lets it finish, because run_steps holds its own reference.
  std::erase_if(impl_->steps, [token](const StepEntry& s) { return s.token == token; });
}

bool SimDesktop::has_retrievable_message(ThreadId thread) {
  std::lock_guard lock(impl_->m);
  return impl_->retrievable_locked(thread);
}

// ===== strict mode =====

void SimDesktop::set_loop_state_probe(std::function<bool()> probe) {
  std::lock_guard lock(impl_->m);
  // An empty function clears the probe and so ends strict mode; calls already recorded stay.
  impl_->probe = probe ? std::make_shared<std::function<bool()>>(std::move(probe)) : nullptr;
  impl_->probe_set.store(impl_->probe != nullptr, std::memory_order_release);
}

std::vector<CallRecord> SimDesktop::calls_while_held() {
  std::lock_guard lock(impl_->m);
  return impl_->held_calls;
}

std::vector<CallRecord> SimDesktop::pumping_calls_while_held() {
  std::lock_guard lock(impl_->m);
  std::vector<CallRecord> out;
  for (const auto& c : impl_->held_calls) {
    if (c.pumps) out.push_back(c);
  }
  return out;
}

std::uint64_t SimDesktop::call_count(WinCall call) const {
  // Read without the mutex, as the counters are atomic. Only calls that pass through note() count,
  // so test-only functions do not add to them themselves.
  return impl_->counts[static_cast<std::size_t>(call)].load(std::memory_order_relaxed);
}

}  // namespace calmhand::host::sim
