#pragma once
// The echo gate: how the host recognises its own injected moves when they
// come back through the low-level mouse hook, times them, checks where they
// landed and decides the arming self-test.
//
// This header holds what the hook shares with the injector (the tag in the
// extra-information word, the EchoTable of send times) and the queue of
// targets awaiting their echo; the gate step itself works on HookLoopState.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace calmhand::host {

struct HookLoopState;

// Bits 16 to 31 of the extra-information word of every move this program
// injects. Neither 0 (what untagged input carries) nor 0xFF51 (pen and touch
// input carry 0xFF5157xx in that word), so nobody else's events match.
inline constexpr std::uint16_t kEchoTag = 0x4348;
// The watchdog's liveness probe; the injector counts 0 .. 0xFFFE.
inline constexpr std::uint16_t kProbeSequence = 0xFFFF;
inline constexpr std::uint16_t kLastInjectorSequence = 0xFFFE;

constexpr std::uintptr_t echo_extra_info(std::uint16_t seq) noexcept {
  return (static_cast<std::uintptr_t>(kEchoTag) << 16) | seq;
}

// Only the low 32 bits are examined: an event is ours exactly when bits 16 to
// 31 carry the tag. Returns its sequence then.
constexpr std::optional<std::uint16_t> own_event_sequence(std::uintptr_t extra_info) noexcept {
  const auto low = static_cast<std::uint32_t>(extra_info & 0xFFFFFFFFu);
  if ((low >> 16) != kEchoTag) return std::nullopt;
  return static_cast<std::uint16_t>(low & 0xFFFFu);
}

// One send time per sequence modulo 32, handed from the injector thread to
// the hook without a lock and consumed at most once.
struct EchoSlot {
  std::atomic<std::uint64_t> sent_us{0};
  std::atomic<std::uint32_t> stamp{0};  // seq + 1 while it holds that send time; 0 empty
};

class EchoTable {
 public:
  static constexpr std::size_t kSlots = 32;

  // Injector side: publish the send time of seq.
  void record_send(std::uint16_t seq, std::uint64_t sent_us) noexcept;
  // Injector side: the send failed, so no echo can be timed.
  void cancel_send(std::uint16_t seq) noexcept;
  // Hook side: the send time of seq if the slot still holds it; empties the
  // slot, so a second call for the same send yields nothing.
  std::optional<std::uint64_t> claim(std::uint16_t seq) noexcept;

  // Tests look at the raw stamp.
  std::uint32_t stamp_of(std::uint16_t seq) const noexcept {
    return slots_[seq % kSlots].stamp.load(std::memory_order_acquire);
  }

 private:
  std::array<EchoSlot, kSlots> slots_{};
};

// A target handed to the injector, awaiting its echo. x, y: the pixel the
// normalised target lands on.
struct PendingEcho {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t seq = 0;
  friend bool operator==(const PendingEcho&, const PendingEcho&) = default;
};

// First in, first out, in posting order. Fixed storage for one entry beyond
// the limit of 32 (the push that overflows empties it), so the hook road
// never allocates.
class PendingEchoQueue {
 public:
  static constexpr std::size_t kCapacity = 33;

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  void clear() noexcept { head_ = 0; size_ = 0; }
  // Index 0 is the oldest entry.
  const PendingEcho& operator[](std::size_t i) const noexcept { return items_[(head_ + i) % kCapacity]; }

  // Caller keeps size below kCapacity (the overflow rule empties it first).
  void push_back(const PendingEcho& e) noexcept;
  // Position of the oldest entry with this sequence.
  std::optional<std::size_t> find(std::uint32_t seq) const noexcept;
  // Removes the n oldest entries.
  void drop_front(std::size_t n) noexcept;
  // Removes only the oldest entry with this sequence, if any.
  void remove_first(std::uint32_t seq) noexcept;

 private:
  std::array<PendingEcho, kCapacity> items_{};
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

// The liveness probe's expected final position and how many of its two
// echoes are still awaited.
struct ProbeExpectation {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint8_t remaining = 0;
  friend bool operator==(const ProbeExpectation&, const ProbeExpectation&) = default;
};

enum class EchoVerdict : std::uint8_t { match, mismatch, tripped, unknown };

// The gate step for an own event of sequence seq reported at pixel (px, py);
// now_us is the host clock at hook entry. The event always passes.
EchoVerdict handle_own_event(HookLoopState& s, EchoTable& table, std::uint16_t seq, std::int32_t px,
                             std::int32_t py, std::uint64_t now_us) noexcept;

// Appends a target after it went to the mailbox; the 33rd entry empties the
// queue, counts a starvation and restarts a live self-test.
void push_pending_echo(HookLoopState& s, const PendingEcho& e) noexcept;

}  // namespace calmhand::host
