#pragma once
// The host's control surface: how the rest of the process talks to the host
// thread without locks. Outward, one registered HostObserver; inward, five
// one-byte request flags that any thread may write, plus a wake callback
// that makes the host thread look at them at once.
//
// All of it lives in one HostControl object: the program uses the one from
// process_host_control(), a test builds a fresh one. Nothing here needs the
// Windows backend.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace calmhand::host {

struct HostSnapshot;  // snapshot.hpp
class WinApi;         // win_api.hpp

// What the user asked for through the tray or a hotkey.
enum class HostEvent : std::uint8_t {
  OpenMainWindow = 0,
  OpenFeedback = 1,
  Quit = 2,
};

// One cursor sample for the desktop's trace capture.
struct TraceSample {
  std::uint64_t t_ms = 0;  // Unix milliseconds, 0 before 1970
  double raw_x = 0.0;
  double raw_y = 0.0;
  double filtered_x = 0.0;
  double filtered_y = 0.0;
  std::uint8_t flags = 0;  // bit 0: a mouse button is held
};

// The observer's own delivery queue, copied into the next snapshot.
struct QueueStats {
  std::uint32_t high_water = 0;
  std::uint64_t dropped = 0;
  friend bool operator==(const QueueStats&, const QueueStats&) = default;
};

// Called on the host thread only; every call returns promptly and never
// waits for the host thread. References are valid during the call only.
class HostObserver {
 public:
  virtual ~HostObserver() = default;
  virtual void on_status(const HostSnapshot& snapshot) = 0;
  virtual void on_trace_sample(const TraceSample& sample) = 0;
  virtual QueueStats queue_stats() = 0;
  virtual void on_host_event(HostEvent event) = 0;
};

// A slot set at most once: empty, being set, set. Readers test for "set"
// without a lock and use the value only then; the first set wins.
template <typename T>
class SetOnce {
 public:
  SetOnce() = default;
  SetOnce(const SetOnce&) = delete;
  SetOnce& operator=(const SetOnce&) = delete;

  // Stores the value if the slot is empty; false (value untouched) otherwise.
  bool set(T value) {
    std::uint8_t expected = kEmpty;
    if (!state_.compare_exchange_strong(expected, kBeingSet, std::memory_order_acq_rel)) return false;
    value_.emplace(std::move(value));
    state_.store(kSet, std::memory_order_release);
    return true;
  }
  bool is_set() const { return state_.load(std::memory_order_acquire) == kSet; }
  // The value when set, else nullptr.
  const T* get() const { return is_set() ? &*value_ : nullptr; }

 private:
  static constexpr std::uint8_t kEmpty = 0;
  static constexpr std::uint8_t kBeingSet = 1;
  static constexpr std::uint8_t kSet = 2;
  std::atomic<std::uint8_t> state_{kEmpty};
  std::optional<T> value_;
};

// "None" values of the request flags (also their initial values).
inline constexpr std::uint8_t kStopNone = 0;
inline constexpr std::uint8_t kEnabledNone = 2;
inline constexpr std::uint8_t kPrecisionNone = 2;
inline constexpr std::uint8_t kPresetNone = 255;
inline constexpr std::uint8_t kRearmNone = 0;

// The five flags as one pass took them, decoded: out-of-range values are
// taken like any other and then count as none.
struct TakenRequests {
  std::optional<bool> enabled;        // 0 off, 1 on
  std::optional<std::uint8_t> preset;  // 0 to 6
  std::optional<bool> precision;      // 0 released, 1 held
  bool stop = false;
  bool rearm = false;

  bool any() const { return enabled || preset || precision || stop || rearm; }
};

// A notice for the person, shown by the host as a balloon of its own
// notification-area icon. UTF-8 texts.
struct HostNotice {
  std::string title;
  std::string body;
  friend bool operator==(const HostNotice&, const HostNotice&) = default;
};

// Notices waiting for the host; more than this and the newest is refused.
inline constexpr std::size_t kMaxPendingNotices = 4;

class HostControl {
 public:
  HostControl() = default;
  HostControl(const HostControl&) = delete;
  HostControl& operator=(const HostControl&) = delete;

  // --- Outward ---
  // Stores the observer if none is registered yet; otherwise destroys the
  // offered one at once and keeps the registered one. True when stored.
  bool offer_observer(std::unique_ptr<HostObserver> observer);
  // The registered observer, or nullptr.
  HostObserver* observer() const;

  // --- Inward: request flags, written by any thread, taken by the host ---
  std::atomic<std::uint8_t> stop_requested{kStopNone};
  std::atomic<std::uint8_t> enabled_request{kEnabledNone};
  std::atomic<std::uint8_t> precision_request{kPrecisionNone};
  std::atomic<std::uint8_t> preset_request{kPresetNone};
  std::atomic<std::uint8_t> rearm_request{kRearmNone};

  // Stores a request value, then calls the wake callback if one is set.
  void request(std::atomic<std::uint8_t>& flag, std::uint8_t value);

  // Host side: exchanges all five flags with their none values, in the
  // order preset, enabled, precision, stop, rearm, and decodes them.
  TakenRequests take_requests();

  // --- Notices: any thread hands one over, the host shows it ---
  // Leaves the notice for the host and wakes it. False (nothing left) once
  // the host has ended, or when kMaxPendingNotices are already waiting: the
  // caller then shows it some other way. A notice left before the host's
  // tray exists is shown once it does.
  bool request_notice(std::string title, std::string body);
  // Host side: the oldest waiting notice. Never waits for a writer: a
  // notice being left now is taken at the next pass.
  std::optional<HostNotice> take_notice();
  // Host teardown: notices are refused from now on; waiting ones are gone.
  void close_notices();

  // --- Wake path ---
  // Set once by the first host start; never cleared or replaced.
  bool set_wake(std::function<void()> wake) { return wake_.set(std::move(wake)); }
  bool wake_is_set() const { return wake_.is_set(); }
  // Calls the wake callback if set; otherwise nothing.
  void wake() const;

  // The Windows thread id of the running host thread; 0 when none runs.
  std::atomic<std::uint32_t> host_thread_id{0};
  // The host's window for the wake message (the tray's); 0: post the wake
  // to the thread. A window's message survives a menu's modal loop, which
  // drops messages posted to no window.
  std::atomic<std::uintptr_t> host_window{0};

  // Set by the display watch window, taken by the control tick.
  std::atomic<std::uint8_t> display_changed{0};

  // --- Trace sampling ---
  std::atomic<std::uint8_t> sample_trace_enabled{0};
  // t_ms of the last trace sample sent; all ones means none yet.
  std::atomic<std::uint64_t> last_trace_sample_ms{~std::uint64_t{0}};

 private:
  SetOnce<std::unique_ptr<HostObserver>> observer_;
  SetOnce<std::function<void()>> wake_;
  std::mutex notices_mutex_;
  std::deque<HostNotice> notices_;  // under notices_mutex_
  bool notices_closed_ = false;     // under notices_mutex_
};

// The program's instance. Created on first use and never destroyed, so a
// thread still running at exit never meets a destroyed object.
HostControl& process_host_control();

// Posts the wake message (msg::kHostWake, both parameters 0) to the host's
// window, or to its thread when it has none, when a host runs; a failed post
// is ignored. Never blocks.
void wake_host(HostControl& control, WinApi& api);

// Host start-up: publishes the calling thread as the host thread, then puts
// wake_host into the wake slot if it is still empty. In this order, so a
// wake from another thread either reaches a running loop or does nothing.
void publish_host_thread(HostControl& control, WinApi& api, std::uintptr_t host_window = 0);

// First step of the host teardown: wakes post nothing from now on, and
// notices are refused.
void retire_host_thread(HostControl& control);

}  // namespace calmhand::host
