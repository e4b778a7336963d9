/*
 * Carries status, trace and host event messages from the host's observer to the pump through a
 * bounded channel. PumpObserver turns each callback into a PumpMessage; send_pump_message counts
 * it and tries to place it in the ring, and receive_until takes messages out in the order they
 * went in. A full ring or a departed receiver makes the send fail at once and the message is
 * dropped, so a sender does not wait for space. The channel closes for the receiver once the last
 * sender is gone and the ring is empty.
 */
#include "calmhand/desktop/pump/pump_channel.hpp"

#include <limits>
#include <utility>

namespace calmhand::desktop {

namespace detail {

// A fixed ring of slots, so a send never allocates beyond the message it
// carries; one short lock guards the ring and the two ends' liveness.
struct PumpChannelState {
  std::mutex mutex;
  std::condition_variable readable;
  std::array<std::optional<PumpMessage>, kPumpChannelCapacity> slots;
  // The oldest waiting message is at head, and the next free slot is count places further on,
  // wrapping round. With 4 slots, head 3 and count 2, the next message goes into slot 1.
  std::size_t head = 0;
  std::size_t count = 0;
  // Counts the PumpSender objects attached to this state. At 0, a waiting receiver learns that
  // nothing more can come.
  std::size_t senders = 0;
  bool receiver_alive = true;
};

}  // namespace detail

PumpSender::PumpSender(std::shared_ptr<detail::PumpChannelState> state) : state_(std::move(state)) {
  if (state_) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
}

// Goes through the main constructor so that the copy is counted as a sender of its own.
PumpSender::PumpSender(const PumpSender& other) : PumpSender(other.state_) {}

PumpSender& PumpSender::operator=(const PumpSender& other) {
  if (this != &other) {
    // The copy is counted before the old state is released, so assigning between two senders of
    // one channel takes the count from 2 to 3 and back to 2, without touching 0.
    PumpSender copy(other);
    *this = std::move(copy);
  }
  return *this;
}

// The count stays the same: the new object takes over the other's place, and the other is left
// empty and no longer counts.
PumpSender::PumpSender(PumpSender&& other) noexcept : state_(std::move(other.state_)) {}

PumpSender& PumpSender::operator=(PumpSender&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

PumpSender::~PumpSender() { release(); }

// Harmless on an empty or moved-from sender. The lock ends before state_ is reset, since that
// reset may destroy the mutex.
void PumpSender::release() noexcept {
  if (!state_) return;
  bool closed = false;
  {
    std::lock_guard lock(state_->mutex);
    closed = --state_->senders == 0;
  }
  // The last sender wakes the receiver, which would otherwise sleep until its deadline.
  if (closed) state_->readable.notify_all();
  state_.reset();
}

// The message is moved from only on success; after a false return the caller still has it intact.
bool PumpSender::try_send(PumpMessage& message) {
  if (!state_) return false;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver_alive || state_->count == kPumpChannelCapacity) return false;
    state_->slots[(state_->head + state_->count) % kPumpChannelCapacity].emplace(std::move(message));
    ++state_->count;
  }
  state_->readable.notify_one();
  return true;
}

PumpReceiver::PumpReceiver(std::shared_ptr<detail::PumpChannelState> state) : state_(std::move(state)) {}

// Later sends fail on receiver_alive instead of filling a ring that nobody reads. The lock guard
// goes before the member state_ does, so the mutex is not destroyed while held.
PumpReceiver::~PumpReceiver() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->receiver_alive = false;
  // What is still waiting is released with the channel.
  for (auto& slot : state_->slots) slot.reset();
  state_->count = 0;
}

// Needs a receiver that has not been moved from, because state_ is used without a check.
PumpReceived PumpReceiver::receive_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(state_->mutex);
  const bool ready = state_->readable.wait_until(lock, deadline,
                                                 [&] { return state_->count > 0 || state_->senders == 0; });
  // Waiting messages come first, even if the senders have all gone, so nothing already sent is
  // lost on closing.
  if (state_->count > 0) {
    auto& slot = state_->slots[state_->head];
    PumpMessage message = std::move(*slot);
    slot.reset();
    state_->head = (state_->head + 1) % kPumpChannelCapacity;
    --state_->count;
    return message;
  }
  // With the ring empty, a true result can only mean that no senders are left; false means the
  // deadline passed.
  if (ready) return PumpClosed{};
  return PumpTimedOut{};
}

// The one sender made here brings the count to 1, so the channel starts open.
PumpChannel make_pump_channel() {
  auto state = std::make_shared<detail::PumpChannelState>();
  return PumpChannel{PumpSender(state), PumpReceiver(state)};
}

void send_pump_message(PumpSender& sender, PumpQueueStats& stats, PumpMessage&& message) {
  // Counted before the send, because the receiver may take the message before this thread runs
  // again.
  const std::uint32_t before = stats.in_flight.fetch_add(1);
  if (sender.try_send(message)) {
    const std::uint32_t reached =
        before == std::numeric_limits<std::uint32_t>::max() ? before : before + 1;
    // Raises the mark without ever lowering it. With a mark of 3 and 5 reached, it is set to 5; if
    // another thread gets there first, the failed exchange reloads seen, and the loop ends once
    // the mark is at least 5.
    std::uint32_t seen = stats.high_water.load();
    while (reached > seen && !stats.high_water.compare_exchange_weak(seen, reached)) {
    }
    return;
  }
  // The message (its texts and latency block) goes with this scope.
  stats.in_flight.fetch_sub(1);
  stats.dropped.fetch_add(1);
}

// Takes its own copy of the texts and the timing data, so the message does not depend on the
// snapshot after this call. The latency block is owned through a unique_ptr, which is why messages
// are moved along.
PumpStatus PumpStatus::from_snapshot(const host::HostSnapshot& s) {
  PumpStatus m;
  m.steadiness_pct = s.steadiness_pct;
  m.tremor_drop_db = s.tremor_drop_db;
  m.intent_gain = s.intent_gain;
  if (s.disarmed_reason) m.disarmed_reason.emplace(*s.disarmed_reason);
  if (s.quit_hotkey) m.quit_hotkey.emplace(*s.quit_hotkey);
  if (s.pause_hotkey) m.pause_hotkey.emplace(*s.pause_hotkey);
  m.latency = std::make_unique<TimingBlock>(timing_block_of(s));
  m.real_moves = s.real_moves;
  m.echo_mismatches = s.echo_mismatches;
  m.echo_starvations = s.echo_starvations;
  m.suspensions = s.suspensions;
  m.injects_issued = s.injects_issued;
  m.echoes_seen = s.echoes_seen;
  m.send_input_failures = s.send_input_failures;
  m.send_input_suspensions = s.send_input_suspensions;
  // The system's error codes are DWORDs; the record keeps their bits.
  m.send_input_last_error = static_cast<std::int32_t>(s.send_input_last_error);
  m.armed = s.armed;
  m.enabled = s.enabled;
  m.precision = s.precision;
  m.proves_steadiness = s.proves_steadiness;
  m.verdict = s.tray_state;
  m.preset = s.preset;
  return m;
}

PumpObserver::PumpObserver(PumpSender sender, std::shared_ptr<PumpQueueStats> stats)
    : sender_(std::move(sender)), stats_(std::move(stats)) {}

void PumpObserver::on_status(const host::HostSnapshot& snapshot) {
  send_pump_message(sender_, *stats_, PumpMessage(PumpStatus::from_snapshot(snapshot)));
}

void PumpObserver::on_trace_sample(const host::TraceSample& sample) {
  send_pump_message(sender_, *stats_, PumpMessage(sample));
}

// The two values are loaded one after the other, so they may belong to slightly different moments.
host::QueueStats PumpObserver::queue_stats() {
  return host::QueueStats{stats_->high_water.load(), stats_->dropped.load()};
}

void PumpObserver::on_host_event(host::HostEvent event) {
  send_pump_message(sender_, *stats_, PumpMessage(event));
}

}  // namespace calmhand::desktop
