#pragma once
// Internal state of the simulated desktop, shared by its source files.
// Everything is guarded by `m`; callbacks run with `m` released.

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "calmhand/platform-windows/sim/sim_desktop.hpp"

namespace calmhand::host::sim {

// A growable ring: pushes and pops allocate nothing once it has grown to
// the largest backlog seen, so a steady input stream costs no allocation.
template <typename T>
class Ring {
 public:
  bool empty() const { return count_ == 0; }
  std::size_t size() const { return count_; }
  T& front() { return buf_[head_]; }
  void push_back(const T& value) {
    if (count_ == buf_.size()) grow();
    buf_[(head_ + count_) % buf_.size()] = value;
    ++count_;
  }
  void pop_front() {
    head_ = (head_ + 1) % buf_.size();
    --count_;
  }

 private:
  void grow() {
    std::vector<T> next(buf_.empty() ? 64 : buf_.size() * 2);
    for (std::size_t i = 0; i < count_; ++i) next[i] = buf_[(head_ + i) % buf_.size()];
    buf_ = std::move(next);
    head_ = 0;
  }
  std::vector<T> buf_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

struct PendingInput {
  enum class Kind : std::uint8_t { device_relative, device_absolute, device_button, device_wheel, injected_move, injected_button };
  Kind kind = Kind::device_relative;
  std::int32_t dx = 0;  // relative delta, or the absolute pixel / normalised value
  std::int32_t dy = 0;
  std::uint32_t message = 0;  // for buttons
  std::uint32_t mouse_data = 0;
  std::uint32_t input_flags = 0;  // MouseInput flags of an injected move
  std::uint32_t time = 0;
  std::uintptr_t extra_info = 0;
  Point displacement;
};

struct SentMessage {
  WindowHandle window;
  std::uint32_t message = 0;
  WParam wparam = 0;
  LParam lparam = 0;
};

struct ThreadState {
  std::deque<Message> posted;
  std::deque<SentMessage> sent;
  bool quit = false;
  int quit_code = 0;
  std::uint32_t last_error = 0;
  int priority = kThreadPriorityNormal;
  std::u16string description;
  bool per_monitor_v2 = false;  // set by the thread's own awareness call
};

struct HookEntry {
  std::uintptr_t handle = 0;
  std::shared_ptr<MouseHookProc> proc;
  ThreadId thread = 0;
  bool live = true;
};

struct TimerEntry {
  ThreadId thread = 0;
  std::uint64_t period_us = 0;
  std::uint64_t next_due_us = 0;
  bool ready = false;
  WindowHandle window{};  // none: a thread timer
};

struct WindowEntry {
  std::u16string class_name;
  std::u16string title;
  ThreadId thread = 0;
  bool message_only = false;
  std::shared_ptr<WindowProc> proc;  // empty function: default procedure
};

struct StepEntry {
  int token = 0;
  bool pump = false;  // a host pump step; get_message does not run these
  std::shared_ptr<std::function<bool()>> fn;
};

struct TrayEntry {
  TrayIconRecord record;
};

struct SimDesktop::Impl {
  explicit Impl(SimOptions o);

  std::mutex m;
  std::condition_variable cv;
  std::thread::id driver;

  // Clocks.
  std::uint64_t now_us = 0;
  std::int64_t perf_frequency = 0;
  std::uint64_t start_tick_ms = 0;
  std::uint32_t event_time_offset = 0;
  std::int64_t unix_ms_at_zero = 0;

  // Threads and their queues.
  std::unordered_map<std::thread::id, ThreadId> thread_ids;
  ThreadId next_thread_id = 0x1000;
  std::map<ThreadId, ThreadState> threads;
  bool fail_next_get = false;
  bool fail_priority = false;

  // Input.
  Ring<PendingInput> input;
  int delivering = 0;
  std::vector<HookEntry> hooks;  // newest first, as Windows calls them
  std::uintptr_t next_hook = 0x1100;
  int hook_failures = 0;
  std::uint32_t hook_failure_error = kErrorAccessDenied;
  std::size_t hook_installs = 0;
  Point cursor;
  std::optional<Rect> clip;
  bool fail_cursor = false;
  bool fail_clip_rect = false;
  std::array<bool, 256> keys{};
  std::uint64_t last_input_ms = 0;
  std::optional<std::uint32_t> last_input_override;
  bool fail_last_input = false;
  std::deque<SendInputBehaviour> scripted_sends;
  SendInputBehaviour send_behaviour;
  std::uint8_t buttons_down = 0;  // what applications saw

  // Displays.
  std::vector<SimDisplay> displays;
  std::optional<Rect> reported;
  bool fail_dpi = false;
  // DPI: the scale of the displays, and the process's awareness (set once,
  // by the manifest or the first successful call).
  std::uint32_t dpi_scale_percent = 100;
  std::optional<SimDpiAwareness> process_awareness;

  // Records.
  bool recording = true;
  std::vector<StreamEvent> events;
  std::vector<SentInput> sent;

  // Timers.
  std::map<TimerId, TimerEntry> timers;
  // Timers of windows, by window and the identifier the caller chose.
  std::map<std::pair<std::uintptr_t, TimerId>, TimerEntry> window_timers;
  TimerId next_timer = 0x7E01;
  std::deque<TimerId> scripted_timer_ids;

  // Hotkeys.
  std::vector<HotkeyRecord> hotkeys;
  std::set<std::pair<std::uint32_t, std::uint32_t>> taken_hotkeys;

  // Windows.
  std::map<std::u16string, std::shared_ptr<WindowProc>, std::less<>> classes;
  std::map<std::uintptr_t, WindowEntry> windows;
  std::uintptr_t next_window = 0x10010;
  std::set<std::u16string, std::less<>> failing_window_classes;
  bool fail_module = false;
  std::map<std::u16string, std::uint32_t, std::less<>> window_messages;
  std::uint32_t next_window_message = 0xC100;

  // Shell.
  std::map<std::pair<std::uintptr_t, std::uint32_t>, TrayIconRecord> tray;
  std::vector<BalloonRecord> balloons;
  int tray_add_failures = 0;
  int tray_adds_failing_but_added = 0;
  std::map<std::uintptr_t, std::vector<std::uint8_t>> icons;
  std::set<std::uintptr_t> system_icons;
  std::uintptr_t next_icon = 0x20010;
  int icon_failures = 0;
  std::map<std::uintptr_t, std::vector<MenuItemRecord>> menus;
  std::uintptr_t next_menu = 0x30010;
  bool fail_menu = false;
  std::optional<std::uintptr_t> next_menu_choice;
  std::size_t menus_shown = 0;
  // The next menu stays open this long, its modal loop running, and this
  // runs once as it opens.
  std::optional<std::uint64_t> next_menu_hold_us;
  std::function<void()> next_menu_while_open;
  bool menu_open = false;
  std::uint64_t thread_messages_dropped = 0;
  std::uint64_t clicks_eaten = 0;
  std::vector<MessageBoxRecord> boxes;
  std::vector<std::string> urls;
  std::optional<std::uint32_t> exit_code;

  // Settle steps.
  std::vector<StepEntry> steps;
  int next_step_token = 1;
  bool running_steps = false;

  // Strict mode.
  std::shared_ptr<std::function<bool()>> probe;
  std::atomic<bool> probe_set{false};  // lets calls skip the lock when no probe is set
  std::vector<CallRecord> held_calls;
  std::array<std::atomic<std::uint64_t>, kWinCallCount> counts{};

  // ----- helpers; all expect `m` held unless they take a lock argument -----
  ThreadId tid_locked();
  ThreadState& thread_locked(ThreadId t) { return threads[t]; }
  void set_error_locked(std::uint32_t error) { thread_locked(tid_locked()).last_error = error; }
  std::uint64_t tick_locked() const { return start_tick_ms + now_us / 1000; }
  std::uint32_t event_time_locked() const {
    return static_cast<std::uint32_t>(tick_locked()) + event_time_offset;
  }

  // Counts the call and records it when the probe says the loop state is held.
  void note(WinCall call);

  // Geometry.
  bool per_monitor_v2_locked(ThreadId t);
  // A physical position as the calling thread sees it.
  Point seen_by_locked(ThreadId t, Point physical);
  std::vector<Rect> usable_displays_locked() const;
  Rect bounds_locked() const;          // true bounding box of the usable displays
  Rect reported_screen_locked() const;  // what the metrics report
  // A rectangle of true pixels in the coordinates the metrics report in.
  Rect in_reported_locked(Rect r) const;
  Point confine_locked(Point p) const;

  // Input.
  HookEntry* first_live_hook_locked();
  void enqueue_input_locked(const PendingInput& p);
  // Takes the lock and queues a device event stamped with the current event
  // time.
  void enqueue_device_input(PendingInput p);
  // Works out the event of a pending input at the moment it is handled.
  void build_event_locked(const PendingInput& p, std::uint32_t& message, MouseHookEvent& ev) const;
  void finish_event_locked(std::uint32_t message, const MouseHookEvent& ev, bool hooked, bool swallowed);
  // Delivers pending input the calling thread may deliver; true if any.
  bool deliver_input(std::unique_lock<std::mutex>& lock, ThreadId t);
  // Applies queued input directly once no live hook is left.
  void flush_unhooked_input_locked();
  bool deliver_sent(std::unique_lock<std::mutex>& lock, ThreadId t);
  // What a pumping call does first.
  bool pump_incoming(std::unique_lock<std::mutex>& lock, ThreadId t);

  // Messages and timers.
  bool retrievable_locked(ThreadId t);
  // 1 a message, 0 quit, -1 error, 2 nothing.
  int take_message_locked(ThreadId t, Message& out, bool remove);
  void fire_timers_locked();
  std::optional<std::uint64_t> next_due_locked(std::optional<ThreadId> only) const;
  void broadcast_locked(std::uint32_t message, WParam wparam, LParam lparam);
  bool run_steps(bool include_pump_steps);
  std::shared_ptr<WindowProc> window_proc_locked(WindowHandle w, ThreadId& owner);
};

}  // namespace calmhand::host::sim
