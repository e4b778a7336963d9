#pragma once
// The pump channel: the one road from the input host to the desktop side.
//
// The host reports on its time-critical thread, which must never wait for
// anyone, so every report becomes a PumpMessage offered once to a bounded
// first-in first-out queue of 64 messages; a message that does not fit is
// dropped and counted. The status pump thread is the only reader. The
// channel closes when the last sending end is released, and a send after the
// reader is gone is dropped like one that did not fit.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "calmhand/desktop/health/health_metrics.hpp"
#include "calmhand/platform-windows/control.hpp"
#include "calmhand/platform-windows/snapshot.hpp"

namespace calmhand::desktop {

// One host status with its own copies of everything: the host lends its
// snapshot only for the duration of the call.
struct PumpStatus {
  double steadiness_pct = 0.0;
  std::optional<double> tremor_drop_db;
  std::optional<double> intent_gain;
  std::optional<std::string> disarmed_reason;
  std::optional<std::string> quit_hotkey;
  std::optional<std::string> pause_hotkey;
  // The latency figures travel as a block of their own, so that every
  // message in the channel has the same small size.
  std::unique_ptr<TimingBlock> latency;
  // Real moves the hook handled (the session's sample count).
  std::uint64_t real_moves = 0;
  std::uint64_t echo_mismatches = 0;
  std::uint64_t echo_starvations = 0;
  std::uint64_t suspensions = 0;
  std::uint64_t injects_issued = 0;
  std::uint64_t echoes_seen = 0;
  std::uint64_t send_input_failures = 0;
  std::uint64_t send_input_suspensions = 0;
  std::int32_t send_input_last_error = 0;
  bool armed = false;
  bool enabled = false;
  bool precision = false;
  bool proves_steadiness = false;
  std::uint8_t verdict = 4;  // the host's tray state: a Verdict index
  std::uint8_t preset = 0;

  static PumpStatus from_snapshot(const host::HostSnapshot& snapshot);
};

using PumpMessage = std::variant<PumpStatus, host::TraceSample, host::HostEvent>;

// Counters shared by the observer and the pump; never reset.
struct PumpQueueStats {
  std::atomic<std::uint64_t> dropped{0};
  std::atomic<std::uint32_t> in_flight{0};
  std::atomic<std::uint32_t> high_water{0};
};

inline constexpr std::size_t kPumpChannelCapacity = 64;

namespace detail {
struct PumpChannelState;
}

// A sending end. Copies are further sending ends; the channel closes when
// the last one is released.
class PumpSender {
 public:
  PumpSender() = default;
  explicit PumpSender(std::shared_ptr<detail::PumpChannelState> state);
  PumpSender(const PumpSender& other);
  PumpSender& operator=(const PumpSender& other);
  PumpSender(PumpSender&& other) noexcept;
  PumpSender& operator=(PumpSender&& other) noexcept;
  ~PumpSender();

  // Puts the message in without waiting for room. False (message left
  // untouched) when 64 are waiting, the reader is gone or this end is empty.
  bool try_send(PumpMessage& message);

 private:
  void release() noexcept;
  std::shared_ptr<detail::PumpChannelState> state_;
};

// What one wait of the reader ended with.
struct PumpClosed {};
struct PumpTimedOut {};
using PumpReceived = std::variant<PumpMessage, PumpTimedOut, PumpClosed>;

// The single reading end. Releasing it makes every later send fail.
class PumpReceiver {
 public:
  explicit PumpReceiver(std::shared_ptr<detail::PumpChannelState> state);
  PumpReceiver(PumpReceiver&&) noexcept = default;
  PumpReceiver& operator=(PumpReceiver&&) noexcept = default;
  PumpReceiver(const PumpReceiver&) = delete;
  PumpReceiver& operator=(const PumpReceiver&) = delete;
  ~PumpReceiver();

  // The oldest waiting message; otherwise waits until `deadline` for one.
  // Messages still waiting are handed out before a close is reported.
  PumpReceived receive_until(std::chrono::steady_clock::time_point deadline);

 private:
  std::shared_ptr<detail::PumpChannelState> state_;
};

struct PumpChannel {
  PumpSender sender;
  PumpReceiver receiver;
};
PumpChannel make_pump_channel();

// The only writer of the channel: counts the message in flight, tries once,
// and on failure drops it and counts the drop.
void send_pump_message(PumpSender& sender, PumpQueueStats& stats, PumpMessage&& message);

// The desktop's HostObserver: every call becomes one message in the channel.
// Runs on the host thread and never waits but for the channel's short lock.
class PumpObserver final : public host::HostObserver {
 public:
  PumpObserver(PumpSender sender, std::shared_ptr<PumpQueueStats> stats);

  void on_status(const host::HostSnapshot& snapshot) override;
  void on_trace_sample(const host::TraceSample& sample) override;
  host::QueueStats queue_stats() override;
  void on_host_event(host::HostEvent event) override;

 private:
  PumpSender sender_;
  std::shared_ptr<PumpQueueStats> stats_;
};

}  // namespace calmhand::desktop
