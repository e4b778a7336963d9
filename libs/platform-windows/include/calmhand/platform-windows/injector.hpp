#pragma once
// The injector: the hook never injects input itself. It hands each steadied
// target to the "calmhand-injector" thread through a one-slot mailbox in
// which the newest target wins; the injector stamps the send time into the
// EchoTable and sends one absolute move on the whole virtual desktop, tagged
// so that the hook recognises its echo.
//
// The take-and-send step is a function of its own so that the simulated
// desktop can schedule it deterministically; run() is the loop for the real
// thread.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "calmhand/platform-windows/echo_gate.hpp"
#include "calmhand/platform-windows/hook_loop_state.hpp"
#include "calmhand/platform-windows/win_api.hpp"

namespace calmhand::host {


// The mailbox word: bits 0-15 normalised x, 16-31 normalised y, 32-47 the
// sequence, bit 48 set while the injector has not taken it; 0 when empty.
inline constexpr std::uint64_t kMailboxPendingBit = std::uint64_t{1} << 48;

struct InjectorTarget {
  std::uint16_t nx = 0;
  std::uint16_t ny = 0;
  std::uint16_t seq = 0;
  friend bool operator==(const InjectorTarget&, const InjectorTarget&) = default;
};

constexpr std::uint64_t encode_mailbox_word(const InjectorTarget& t) noexcept {
  return std::uint64_t{t.nx} | (std::uint64_t{t.ny} << 16) | (std::uint64_t{t.seq} << 32) | kMailboxPendingBit;
}

constexpr std::optional<InjectorTarget> decode_mailbox_word(std::uint64_t w) noexcept {
  if ((w & kMailboxPendingBit) == 0) return std::nullopt;
  return InjectorTarget{static_cast<std::uint16_t>(w & 0xFFFFu), static_cast<std::uint16_t>((w >> 16) & 0xFFFFu),
                        static_cast<std::uint16_t>((w >> 32) & 0xFFFFu)};
}

// The places in wait_take where a post may fall, for a test that puts one
// there on purpose: after the look without the mutex, and after the look
// under it (the mutex still held, right before waiting).
enum class MailboxWaitPoint : std::uint8_t { looked_without_lock, looked_under_lock };

class InjectorMailbox {
 public:
  // Host side: puts the target in, returns the one it replaced if the
  // injector had not taken it yet. Never blocks for long: when the slot was
  // empty it wakes the injector, after passing through the mutex under which
  // the injector looks once more before it waits, so no post is missed.
  std::optional<InjectorTarget> post(const InjectorTarget& t);

  // Injector side: the pending target, if any, without waiting.
  std::optional<InjectorTarget> try_take() noexcept;
  // Injector side: waits while the mailbox is empty.
  InjectorTarget wait_take();

  std::uint64_t peek_word() const noexcept { return word_.load(); }
  // Tests only: wait_take calls this at each point, on its own thread. Set
  // before the injector runs; the program never sets it.
  void set_wait_hook(std::function<void(MailboxWaitPoint)> hook) { wait_hook_ = std::move(hook); }

 private:
  std::atomic<std::uint64_t> word_{0};
  std::mutex mutex_;
  std::condition_variable wake_;
  std::function<void(MailboxWaitPoint)> wait_hook_;
};

// Process-wide injection counters, written by one thread each and read by
// the host thread (status snapshot, control tick).
struct InjectionCounters {
  std::atomic<std::uint64_t> send_input_failures{0};   // injector
  std::atomic<std::uint32_t> send_input_last_error{0};  // injector
  std::atomic<bool> send_input_failed{false};           // injector; cleared by the next success
  std::atomic<std::uint32_t> mailbox_high_water{0};     // host; raised only, 0 to 2
  std::atomic<std::uint64_t> mailbox_overwrites{0};     // host
};

class Injector {
 public:
  // Keeps its own copy of the clock, so it never depends on the host
  // thread's lifetime; the platform must outlive it.
  Injector(WinApi& api, const HostClock& clock);
  Injector(const Injector&) = delete;
  Injector& operator=(const Injector&) = delete;

  InjectorMailbox& mailbox() noexcept { return mailbox_; }
  EchoTable& echo_table() noexcept { return echo_table_; }
  InjectionCounters& counters() noexcept { return counters_; }
  const InjectionCounters& counters() const noexcept { return counters_; }

  // One step: takes the pending target, if any, and sends it. Returns
  // whether something was sent (or tried).
  bool take_and_send();
  // Stamps the send time, sends the move, accounts for a failure.
  void send(const InjectorTarget& t);
  // The thread's body: highest priority, then take-and-send forever,
  // sleeping while the mailbox is empty.
  [[noreturn]] void run();

 private:
  WinApi* api_;
  HostClock clock_;
  InjectorMailbox mailbox_;
  EchoTable echo_table_;
  InjectionCounters counters_;
};

// The program's injector: made and started ("calmhand-injector", default
// stack) on the first call, then returned by every later one; it lives until
// the process ends. Throws std::runtime_error("injector thread") when the
// thread cannot be started.
Injector& spawn_injector(WinApi& api, const HostClock& clock);

enum class PostResult : std::uint8_t { accepted, refused };

// Host side, with the loop state borrowed: hands the normalised target
// (nx, ny), landing on pixel (lx, ly), to the injector; expected is where
// the cursor should end up (landing plus the last echo offset). Refused
// while the last SendInput failed: the caller passes the real move.
PostResult post_to_injector(HookLoopState& s, Injector& injector, std::uint16_t nx, std::uint16_t ny,
                            std::int32_t lx, std::int32_t ly, Point expected) noexcept;

// A pixel as a target: converted to normalised coordinates and its landing
// pixel, expected where it lands plus the last echo offset, then posted.
PostResult post_pixel_target(HookLoopState& s, Injector& injector, Point q) noexcept;

// Refused posts in a row, or new SendInput failures, that suspend a live
// host into a fresh self-test.
inline constexpr std::uint32_t kSendFailureStreakLimit = 16;

}  // namespace calmhand::host
